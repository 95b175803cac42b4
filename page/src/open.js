// Opening a conversation: by id or name through the search box, hidden ones with the PIN, or by
// phone number.

import {
  COMPOSER, chatHeaderName, clickTab, currentThread, fiberProps, isZaloId, q, realId, rowName,
  setSearch, text, visible, visibleAll,
} from './page.js';
import { given, polls, sleep } from './protocol.js';

const ID_KEYS = ['itemId', 'convId', 'threadId', 'userId', 'groupId', 'id'];

function idInProps(p) {
  for (const k of ID_KEYS) if (isZaloId(p[k])) return p[k];
  return null;
}

function rowId(row) {
  const p = fiberProps(row, (props) => idInProps(props) !== null, 4, 10);
  return p ? idInProps(p) : null;
}

function pickResult(query, targetId) {
  const rows = visibleAll('.conv-item');
  const tid = realId(targetId);
  let candidates = rows;
  if (tid) {
    const withIds = rows.map((r) => ({ r: r, id: rowId(r) }));
    const exact = withIds.find((x) => x.id === tid);
    if (exact) return exact.r;
    candidates = withIds.filter((x) => x.id === null).map((x) => x.r);
  }
  const qs = String(query);
  const ql = qs.toLowerCase();
  return candidates.find((r) => rowName(r) === qs)
    || candidates.find((r) => rowName(r).toLowerCase().startsWith(ql))
    || candidates.find((r) => rowName(r).toLowerCase().includes(ql))
    || null;
}

async function waitForResult(query, limit, targetId) {
  const tries = 1 + Math.floor(limit / 250);
  for (let i = 0; i < tries; i++) {
    if (i > 0) await sleep(250);
    const row = pickResult(query, targetId);
    if (row) return row;
  }
  return null;
}

function typeSearch(value) {
  const box = q('#contact-search-input');
  if (!box) throw new Error('không tìm thấy ô tìm kiếm');
  setSearch(box, value);
  return box;
}

async function verifyOpened(targetId, query) {
  const tid = realId(targetId);
  if (!tid) return false;
  let lastId = null;
  const reads = polls(3000, 150);
  for (let i = 0; i < reads; i++) {
    if (i > 0) await sleep(150);
    const cur = currentThread().id;
    if (cur === tid) return true;
    lastId = cur;
  }
  if (lastId !== null) {
    throw new Error(`mở nhầm hội thoại: tìm '${query}' (ID ${tid}) nhưng Zalo mở '${chatHeaderName()}' (ID ${lastId})`);
  }
  return false;
}

export async function waitComposer() {
  for (let i = 0; i < 30; i++) {
    if (q(COMPOSER)) return true;
    await sleep(150);
  }
  return !!q(COMPOSER);
}

export async function openThread(query, targetId, hidden, hiddenPin) {
  const qs = query === null || query === undefined ? '' : String(query);
  const tidShown = targetId === null || targetId === undefined ? '' : String(targetId);
  const tid = realId(targetId);
  await clickTab('Tin nhắn');
  if (tid) {
    const list = document.querySelector('#conversationList');
    const item = list
      ? Array.from(list.querySelectorAll('.msg-item[anim-data-id]'))
        .find((el) => el.getAttribute('anim-data-id') === tid)
      : null;
    const conv = item ? q('.conv-item', item) : null;
    if (conv) {
      conv.click();
      await sleep(700);
      if (q(COMPOSER)) {
        return { via: 'convrow', targetId: tid, verified: await verifyOpened(tid, qs) };
      }
    }
  }
  if (hidden) {
    if (hiddenPin === null || hiddenPin === undefined || hiddenPin === '') {
      throw new Error('chat ẩn cần mã ẩn (đặt ở tab Tài khoản)');
    }
    typeSearch('');
    await sleep(400);
    typeSearch(String(hiddenPin));
    const row = await waitForResult(qs, 6000, targetId);
    if (!row) throw new Error('không thấy chat ẩn: ' + qs);
    const matched = rowName(row);
    row.click();
    await sleep(900);
    return { via: 'hidden', query: qs, matched: matched, verified: await verifyOpened(targetId, qs) };
  }
  typeSearch(qs);
  const row = await waitForResult(qs, 5000, targetId);
  if (!row) {
    if (visibleAll('.conv-item').some((r) => rowName(r) === qs)) {
      throw new Error(`có kết quả tên '${qs}' nhưng ID không khớp ${tidShown} (trùng tên? hãy đồng bộ lại danh bạ)`);
    }
    throw new Error('không có kết quả tìm kiếm cho: ' + qs);
  }
  const matched = rowName(row);
  row.click();
  await sleep(900);
  return { via: 'search', query: qs, matched: matched, verified: await verifyOpened(targetId, qs) };
}

export async function openThreadByPhone(phone) {
  const given = phone === null || phone === undefined ? '' : String(phone);
  const digits = given.replace(/\D/g, '');
  if (!/^0\d{9}$/.test(digits)) throw new Error('số điện thoại không hợp lệ: ' + given);
  await clickTab('Tin nhắn');
  typeSearch('');
  await sleep(300);
  typeSearch(digits);
  let row = null;
  const tries = 1 + Math.floor(8000 / 250);
  for (let i = 0; i < tries && !row; i++) {
    if (i > 0) await sleep(250);
    row = visibleAll('.conv-item').find((r) => (r.textContent || '').replace(/\D/g, '').includes(digits)) || null;
  }
  if (!row) {
    try {
      typeSearch('');
    } catch (e) {
      // the box is gone; nothing left to empty
    }
    throw new Error(`không tìm thấy tài khoản Zalo cho số ${digits} (không có Zalo, hoặc Zalo đã chặn tìm theo số hôm nay)`);
  }
  const name = rowName(row);
  const cut = name.indexOf('Số điện thoại:');
  const matched = (cut >= 0 ? name.slice(0, cut) : name).trim();
  row.click();
  const ok = await waitComposer();
  await sleep(600);
  if (!ok) throw new Error('không mở được khung chat với số ' + digits);
  const stranger = Array.from(document.querySelectorAll('div, span'))
    .some((el) => visible(el) && text(el) === 'NGƯỜI LẠ');
  return { via: 'phone', phone: digits, matched: matched, stranger: stranger };
}

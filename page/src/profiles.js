// Group member panel, profile dialogs and the other modals Zalo opens over the chat.

import { openThread, waitComposer } from './open.js';
import {
  cleanAvatar, cleanName, fiberProps, keyEvent, scrollerOf, shown, text, visible,
} from './page.js';
import { sleep } from './protocol.js';

export function memberRows() {
  return Array.from(document.querySelectorAll('.chat-box-member__info')).filter(shown);
}

export function allModals() {
  return Array.from(document.querySelectorAll('.zl-modal')).filter(shown);
}

export function profileModal() {
  return allModals()[0] || null;
}

export function modalButtonEls(modal) {
  return Array.from(modal.querySelectorAll('button, [class*="btn"]')).filter(shown);
}

export function modalButtons(modal) {
  const out = [];
  for (const el of modalButtonEls(modal)) {
    const t = text(el);
    if (t && !out.includes(t)) out.push(t);
  }
  return out;
}

export function findButton(modal, re) {
  return modalButtonEls(modal).find((el) => re.test(text(el))) || null;
}

export function modalUserId(modal) {
  const start = modal.querySelector('button') || modal;
  const p = fiberProps(start, (props) => typeof props.convId === 'string' && /^\d{8,25}$/.test(props.convId));
  return p ? p.convId : null;
}

export async function closeModal() {
  const m = profileModal();
  if (!m) return;
  const close = Array.from(m.querySelectorAll('[class*="close"], [title="Đóng"]')).find(shown);
  if (close) {
    close.click();
  } else {
    document.dispatchEvent(keyEvent('keydown', 'Escape', 'Escape', 27));
  }
  for (let i = 0; i < 20 && profileModal(); i++) await sleep(80);
}

export async function closeAllModals() {
  for (let i = 0; i < 4 && allModals().length; i++) await closeModal();
}

function srcKey(img) {
  const src = img ? img.getAttribute('src') || '' : '';
  const cut = src.indexOf('?');
  return cut >= 0 ? src.slice(0, cut) : src;
}

// Whether a member row offers Zalo's invitation button: an element of the row, other than its
// name, whose whole text is "Kết bạn". A name such as "Kết bạn Online" is not the button.
function offersInvitation(row) {
  const nameEl = row.querySelector('.chat-box-member__info__name');
  return Array.from(row.querySelectorAll('*')).some((el) => text(el) === 'Kết bạn'
    && !(nameEl && (nameEl.contains(el) || el.contains(nameEl))));
}

export function memberFromRow(row) {
  const name = cleanName(row.getAttribute('title'))
    || cleanName(text(row.querySelector('.chat-box-member__info__name')))
    || '';
  const all = (row.textContent || '').replace(/\u00a0/g, ' ');
  const rest = (name ? all.replace(name, '') : all).split('Kết bạn').join('');
  let role = 'member';
  if (/trưởng (nhóm|cộng đồng)/iu.test(rest)) role = 'owner';
  else if (/phó (nhóm|cộng đồng)/iu.test(rest)) role = 'admin';
  const img = row.querySelector('img');
  const avatar = cleanAvatar(img ? img.getAttribute('src') : null);
  return {
    key: name + '|' + (avatar || '').split('?')[0] + '|' + role,
    name: name,
    avatar: avatar,
    role: role,
    me: rest.includes('Bạn'),
    isFriend: !offersInvitation(row),
  };
}

export async function openMemberPanel() {
  if (memberRows().length) return true;
  const ctl = Array.from(document.querySelectorAll('[title]'))
    .find((el) => visible(el) && (el.getAttribute('title') || '').includes('hành viên'));
  if (!ctl) return false;
  for (let attempt = 0; attempt < 2; attempt++) {
    ctl.click();
    for (let i = 0; i < 25; i++) {
      await sleep(150);
      if (memberRows().length) return true;
    }
  }
  return false;
}

export async function openMemberModal(o) {
  const groupQuery = o.groupQuery === null || o.groupQuery === undefined ? '' : String(o.groupQuery);
  await closeAllModals();
  await openThread(groupQuery, o.groupId, false, null);
  await sleep(800);
  if (!(await openMemberPanel())) {
    throw new Error('không mở được danh sách thành viên của nhóm ' + groupQuery);
  }
  const first = memberRows()[0];
  const scroller = first ? scrollerOf(first) : null;
  const want = cleanName(o.name) || '';
  const uid = o.uid === null || o.uid === undefined || o.uid === '' ? null : String(o.uid);
  const tried = new Set();
  let last = -1;
  let stale = 0;
  for (let step = 0; step < 400; step++) {
    for (const row of memberRows()) {
      const name = cleanName(row.getAttribute('title')) || '';
      if (name !== want) continue;
      const key = name + '|' + srcKey(row.querySelector('img'));
      if (tried.has(key)) continue;
      tried.add(key);
      (row.querySelector('.chat-box-member__info__name') || row).click();
      let modal = null;
      for (let i = 0; i < 25 && !modal; i++) {
        await sleep(100);
        modal = profileModal();
      }
      if (!modal) continue;
      await sleep(250);
      const id = modalUserId(modal);
      if (uid === null || id === uid) return modal;
      await closeModal();
    }
    if (!scroller) break;
    scroller.scrollTop += Math.max(200, 0.6 * scroller.clientHeight);
    await sleep(120);
    if (scroller.scrollTop === last) {
      stale++;
      if (stale >= 3) break;
      await sleep(400);
    } else {
      stale = 0;
    }
    last = scroller.scrollTop;
  }
  if (scroller) scroller.scrollTop = 0;
  if (tried.size) throw new Error('có người tên này trong nhóm nhưng ID không khớp');
  throw new Error(`không thấy '${o.name}' trong nhóm ${groupQuery} (đã rời nhóm?)`);
}

export async function openThreadViaGroup(groupName, groupId, name, uid) {
  const m = await openMemberModal({ groupQuery: groupName, groupId: groupId, name: name, uid: uid });
  const btn = findButton(m, /^Nhắn tin$/);
  if (!btn) {
    await closeAllModals();
    throw new Error(`hồ sơ của ${name} không có nút Nhắn tin`);
  }
  btn.click();
  const ok = await waitComposer();
  await sleep(600);
  await closeAllModals();
  if (!ok) throw new Error('không mở được khung chat với ' + name);
  return { via: 'group', groupId: groupId, name: name, uid: uid };
}

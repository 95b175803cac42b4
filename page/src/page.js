// Page helpers: finding and reading Zalo's elements and the React props behind them, its tabs,
// menus and scrolling lists, the search box, and the conversations hidden behind a PIN.

import { sleep } from './protocol.js';

export const COMPOSER = '#richInput';
const ZALO_ID = /^g?\d{8,25}$/;

export function visible(el) {
  return !!el && el.offsetParent !== null;
}

export function shown(el) {
  return !!el && el.getClientRects().length > 0;
}

export function text(el) {
  return el ? (el.textContent || '').trim() : '';
}

export function q(selector, root) {
  const all = (root || document).querySelectorAll(selector);
  for (const el of all) if (visible(el)) return el;
  return null;
}

export function visibleAll(selector, root) {
  return Array.from((root || document).querySelectorAll(selector)).filter(visible);
}

export function cleanAvatar(src) {
  if (typeof src !== 'string') return null;
  return /^(https?:|data:)/.test(src) ? src : null;
}

function looksEncrypted(s) {
  return typeof s === 'string' && s !== '' && /^[A-Za-z0-9+/]{16,}={0,2}$/.test(s);
}

export function cleanName(v) {
  if (v === null || v === undefined || v === '') return null;
  const s = String(v).replace(/\u00a0/g, ' ').trim();
  if (!s || looksEncrypted(s)) return null;
  return s;
}

export function isZaloId(v) {
  return typeof v === 'string' && ZALO_ID.test(v);
}

export function realId(v) {
  if (v === null || v === undefined) return null;
  const s = String(v);
  return isZaloId(s) ? s : null;
}

export function scrollerOf(el) {
  let cur = el;
  for (let i = 0; i < 15 && cur && cur.nodeType === 1; i++) {
    const oy = getComputedStyle(cur).overflowY || '';
    if (cur.scrollHeight > cur.clientHeight + 10 && /auto|scroll|overlay/.test(oy)) return cur;
    cur = cur.parentElement;
  }
  return null;
}

export function fiberOf(node) {
  if (!node) return null;
  for (const k of Object.keys(node)) {
    if (k.startsWith('__reactFiber$') || k.startsWith('__reactInternalInstance$')) return node[k];
  }
  return null;
}

function fiberItemId(el) {
  let f = fiberOf(el);
  for (let i = 0; i < 8 && f; i++) {
    const p = f.memoizedProps;
    if (p && typeof p === 'object' && isZaloId(p.itemId)) return p.itemId;
    f = f.return;
  }
  return null;
}

export function fiberProps(el, test, maxUp, maxSteps) {
  const up = maxUp === undefined ? 12 : maxUp;
  const steps = maxSteps === undefined ? 30 : maxSteps;
  let f = null;
  let cur = el;
  for (let i = 0; i < up && cur; i++) {
    f = fiberOf(cur);
    if (f) break;
    cur = cur.parentElement;
  }
  for (let i = 0; i < steps && f; i++) {
    const p = f.memoizedProps;
    if (p && typeof p === 'object') {
      let ok = false;
      try {
        ok = !!test(p);
      } catch (e) {
        ok = false;
      }
      if (ok) return p;
    }
    f = f.return;
  }
  return null;
}

export async function clickTab(title) {
  const tab = Array.from(document.querySelectorAll('[title]'))
    .find((el) => el.getAttribute('title') === title && visible(el));
  if (!tab) return false;
  tab.click();
  await sleep(900);
  return true;
}

export async function clickSubmenu(re) {
  const entry = Array.from(document.querySelectorAll(".menu__name, [class*='menu'] [class*='name']"))
    .find((el) => visible(el) && re.test(text(el)));
  if (!entry) return false;
  const target = entry.closest(".clickable, [class*='item'], [class*='menu-item'], li, div") || entry;
  target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  target.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
  target.click();
  await sleep(1200);
  return true;
}

// Harvests a scrolling list from its top to its end. The user or an earlier task may have left
// it scrolled, and a list renders only the rows near its viewport: it goes to its top first and
// the rows there are drawn before the first harvest. It is left at its top again.
export async function scrollHarvest(scroller, harvest, limit) {
  const steps = limit === undefined ? 120 : limit;
  if (scroller && scroller.scrollTop !== 0) {
    scroller.scrollTop = 0;
    await sleep(85);
  }
  harvest();
  if (!scroller) return;
  let last = -1;
  for (let i = 0; i < steps; i++) {
    scroller.scrollTop += Math.max(200, 0.8 * scroller.clientHeight);
    await sleep(85);
    harvest();
    if (scroller.scrollTop === last) break;
    last = scroller.scrollTop;
  }
  scroller.scrollTop = 0;
}

// The element that scrolls Zalo's conversation list, or null without the list.
export function convScroller() {
  const list = document.querySelector('#conversationList');
  return list ? scrollerOf(list) || list : null;
}

// New messages come in at the top of the conversation list, and the inbox reads only the rows
// rendered: a task that moved the list leaves it at its top.
export function convListToTop() {
  const scroller = convScroller();
  if (scroller && scroller.scrollTop !== 0) scroller.scrollTop = 0;
}

// Runs `work` and, however it ends, leaves the conversation list at its top.
export async function endingAtTop(work) {
  try {
    return await work();
  } finally {
    convListToTop();
  }
}

export function harvestContactRows(map, kind) {
  for (const row of document.querySelectorAll('.contact-item-v2-wrapper')) {
    const name = cleanName(text(row.querySelector('.name, .name-wrapper')));
    const id = fiberItemId(row);
    if (!name || !id || map.has(id)) continue;
    const img = row.querySelector('img');
    map.set(id, { id: id, kind: kind, name: name, avatar: cleanAvatar(img ? img.getAttribute('src') : null) });
  }
}

export function harvestConvList(map) {
  const list = document.querySelector('#conversationList');
  if (!list) return;
  for (const row of list.querySelectorAll('.msg-item[anim-data-id]')) {
    const id = row.getAttribute('anim-data-id');
    const name = cleanName(text(row.querySelector('.conv-item-title__name')));
    if (!id || !name || map.has(id)) continue;
    const img = row.querySelector('img');
    map.set(id, {
      id: id,
      kind: id.startsWith('g') ? 'group' : 'friend',
      name: name,
      avatar: cleanAvatar(img ? img.getAttribute('src') : null),
    });
  }
}

export function setSearch(box, value) {
  box.focus();
  const proto = Object.getPrototypeOf(box);
  const desc = Object.getOwnPropertyDescriptor(proto, 'value')
    || Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
  desc.set.call(box, value);
  box.dispatchEvent(new Event('input', { bubbles: true }));
}

export function hiddenIdSet() {
  const ids = new Set();
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      if (!key || !key.endsWith('data_ids_hidden_chat')) continue;
      const raw = localStorage.getItem(key);
      const list = JSON.parse(raw === null ? '[]' : raw);
      if (!Array.isArray(list)) continue;
      for (const v of list) {
        const s = String(v);
        if (isZaloId(s)) ids.add(s);
      }
    }
  } catch (e) {
    // what was read so far stands
  }
  return ids;
}

export function rowName(row) {
  return text(row.querySelector(".conv-item-title__name, [class*='name']"));
}

function hiddenNamesNow() {
  const names = [];
  for (const row of visibleAll('.conv-item')) {
    const n = rowName(row);
    if (n && !names.includes(n)) names.push(n);
  }
  return names;
}

function groupControl() {
  for (const el of document.querySelectorAll('[title], [aria-label]')) {
    const t = el.getAttribute('title') || '';
    const a = el.getAttribute('aria-label') || '';
    if (t.includes('hành viên') || a.includes('hành viên')) return el;
  }
  return null;
}

// The PIN is only typed into Zalo's own search box: never returned, kept or logged.
export async function revealHidden(pin) {
  if (pin === null || pin === undefined || pin === '') return [];
  const pinText = String(pin);
  await clickTab('Tin nhắn');
  const box = q('#contact-search-input');
  if (!box) return [];
  setSearch(box, pinText);
  await sleep(1700);
  const out = [];
  for (const raw of hiddenNamesNow()) {
    const name = cleanName(raw);
    if (!name) continue;
    setSearch(q('#contact-search-input') || box, pinText);
    await sleep(1100);
    const row = visibleAll('.conv-item').find((r) => rowName(r) === raw);
    if (!row) continue;
    const img = row.querySelector('img');
    const avatar = cleanAvatar(img ? img.getAttribute('src') : null);
    row.click();
    await sleep(1200);
    const kind = groupControl() ? 'group' : 'friend';
    const id = realId(currentThread().id) || 'h:' + name;
    out.push({ id: id, kind: kind, name: name, avatar: avatar, hidden: true });
  }
  setSearch(q('#contact-search-input') || box, '');
  return out;
}

// The element that names the open conversation in Zalo's chat header.
export function chatHeaderTitle() {
  return document.querySelector('[class*="header-title"], .chat-header .name, [class*="chat-title"]');
}

export function chatHeaderName() {
  return text(chatHeaderTitle()).replace(/\u00a0/g, ' ').trim();
}

export function currentThread() {
  const sel = document.querySelector('#conversationList .conv-item.selected');
  const item = sel ? sel.closest('.msg-item[anim-data-id]') : null;
  return { id: item ? item.getAttribute('anim-data-id') : null, name: chatHeaderName() };
}

export function keyEvent(type, key, code, keyCode) {
  const ev = new KeyboardEvent(type, {
    key: key, code: code, keyCode: keyCode, which: keyCode, bubbles: true, cancelable: true,
  });
  if (ev.keyCode !== keyCode) {
    Object.defineProperty(ev, 'keyCode', { get: () => keyCode });
    Object.defineProperty(ev, 'which', { get: () => keyCode });
  }
  return ev;
}

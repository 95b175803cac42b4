// Friend invitations: sending them (by profile or phone number) and recalling them.

import { storedGroupIds } from './members.js';
import { openThreadByPhone } from './open.js';
import {
  COMPOSER, chatHeaderTitle, cleanName, clickSubmenu, clickTab, convListToTop, endingAtTop, shown,
  text, visible,
} from './page.js';
import {
  allModals, closeAllModals, findButton, modalButtonEls, modalButtons, openMemberModal,
  profileModal,
} from './profiles.js';
import { sleep, tasks } from './protocol.js';

const RECALL_RE = /thu hồi|hu[ỷy] lời mời|hu[ỷy] kết bạn/iu;
const STRIP_ADD_RE = /^(Gửi kết bạn|Kết bạn)$/u;
const CONFIRM_RE = /^(thu hồi|đồng ý|xác nhận)$/iu;
const GREETING = '.friend-profile__addfriend__msg';

function setNativeValue(el, value) {
  const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const desc = Object.getOwnPropertyDescriptor(proto, 'value');
  el.focus();
  desc.set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
}

function greetingBox() {
  return Array.from(document.querySelectorAll(GREETING)).find(shown) || null;
}

function newestModal() {
  const all = allModals();
  return all.length ? all[all.length - 1] : null;
}

// The strip Zalo shows in a stranger's chat: its buttons are looked for in the open chat only,
// never in the conversation list, the chat's title, its messages, the composer, a dialog or the
// bars this script adds, and only by their whole label. A conversation named "Thu Hồi" or a
// message "Tin nhắn đã được thu hồi" is no recall button.
const STRIP_RECALL_RE = /^(thu hồi( lời mời( kết bạn)?)?|hu[ỷy] (lời mời( kết bạn)?|kết bạn))$/iu;
const NOT_STRIP = '.zl-modal, .chat-item, [id^="bb_msg_id_"], .chat-message, .chat-box-member, '
  + COMPOSER + ', #qx-head, #qx-quick';

function stripButton(re) {
  const chat = document.querySelector('#chatViewContainer');
  if (!chat) return null;
  const title = chatHeaderTitle();
  const hits = Array.from(chat.querySelectorAll('button, [class*="btn"], div, span'))
    .filter((el) => visible(el) && !el.closest(NOT_STRIP)
      && !(title && (title.contains(el) || el.contains(title)))
      && re.test(text(el).replace(/\s+/gu, ' ')));
  return hits.length ? hits[hits.length - 1] : null;
}

// Clicks a recall control and confirms in the dialog it opens, when one opens.
async function clickAndConfirm(el, wait) {
  const before = allModals().length;
  el.click();
  await sleep(wait);
  const modals = allModals();
  if (modals.length <= before) return true;
  const ok = modalButtonEls(modals[modals.length - 1]).filter((b) => CONFIRM_RE.test(text(b))).pop();
  if (!ok) return false;
  ok.click();
  await sleep(wait);
  return true;
}

// After the invitation button was clicked: fill the greeting and send it.
async function sendInvitation(message) {
  let box = null;
  for (let i = 0; i < 30 && !box; i++) {
    await sleep(100);
    box = greetingBox();
  }
  if (!box) throw new Error('Zalo không mở hộp lời mời kết bạn');
  // The core has already cut the greeting to 150 characters (code points); the same rule here
  // leaves its text as it is and never splits an emoji.
  const greeting = Array.from(message === null || message === undefined ? '' : String(message)).slice(0, 150).join('');
  if (greeting) setNativeValue(box, greeting);
  await sleep(300);
  const scope = newestModal();
  const send = scope
    ? Array.from(scope.querySelectorAll('button')).find((b) => shown(b)
      && (b.getAttribute('class') || '').includes('btn-primary') && text(b).includes('Kết bạn'))
    : null;
  if (!send) throw new Error('không thấy nút gửi lời mời');
  send.click();
  for (let i = 0; i < 50 && greetingBox(); i++) await sleep(100);
  await sleep(600);
  const profile = profileModal();
  const buttons = profile ? modalButtons(profile) : [];
  if (greetingBox()) throw new Error('Zalo không nhận lời mời (hộp vẫn mở)');
  return buttons;
}

export async function addFriend(p) {
  try {
    const dialog = await openMemberModal(p);
    const buttons = modalButtons(dialog);
    if (buttons.some((t) => RECALL_RE.test(t))) return { sent: false, already: 'pending', buttons: buttons };
    const add = findButton(dialog, /^Kết bạn$/u);
    if (!add) return { sent: false, already: buttons.includes('Nhắn tin') ? 'friend' : 'none', buttons: buttons };
    add.click();
    return { sent: true, buttons: await sendInvitation(p.message) };
  } finally {
    await closeAllModals();
    convListToTop();
  }
}

export async function recallFriendRequest(p) {
  try {
    const dialog = await openMemberModal(p);
    const buttons = modalButtons(dialog);
    const recall = findButton(dialog, RECALL_RE);
    if (!recall) {
      const state = buttons.includes('Kết bạn') ? 'not_pending' : buttons.includes('Nhắn tin') ? 'friend' : 'unknown';
      return { recalled: false, state: state, buttons: buttons };
    }
    await clickAndConfirm(recall, 700);
    const profile = profileModal();
    const now = profile ? modalButtons(profile) : [];
    return {
      recalled: !now.some((t) => RECALL_RE.test(t)),
      state: now.includes('Kết bạn') ? 'not_pending' : 'pending',
      buttons: now,
    };
  } finally {
    await closeAllModals();
    convListToTop();
  }
}

export async function addFriendByPhone(p) {
  try {
    const opened = await openThreadByPhone(p.phone);
    const matched = opened.matched;
    if (!opened.stranger) return { sent: false, already: 'friend', matched: matched };
    if (stripButton(STRIP_RECALL_RE)) return { sent: false, already: 'pending', matched: matched };
    const add = stripButton(STRIP_ADD_RE);
    if (!add) return { sent: false, already: 'none', matched: matched };
    add.click();
    await sendInvitation(p.message);
    return { sent: true, matched: matched };
  } finally {
    await closeAllModals();
    convListToTop();
  }
}

export async function recallFriendRequestByPhone(p) {
  try {
    const opened = await openThreadByPhone(p.phone);
    if (!opened.stranger) return { recalled: false, state: 'friend' };
    const recall = stripButton(STRIP_RECALL_RE);
    if (!recall) return { recalled: false, state: stripButton(STRIP_ADD_RE) ? 'not_pending' : 'unknown' };
    await clickAndConfirm(recall, 700);
    return {
      recalled: !stripButton(STRIP_RECALL_RE),
      state: stripButton(STRIP_ADD_RE) ? 'not_pending' : 'pending',
    };
  } finally {
    await closeAllModals();
    convListToTop();
  }
}

const RECALL_ACTION_RE = /^thu hồi( lời mời)?$/iu;

function nextRecallAction() {
  return Array.from(document.querySelectorAll('.card-wrapper.sent--friend [class*="btn__action"], button, [class*="btn"]'))
    .find((el) => visible(el) && RECALL_ACTION_RE.test(text(el))) || null;
}

// Zalo labels the sent-invitation cards with a status line ("Đã gửi lời mời kết bạn"). A label is
// a whole line that reads exactly so; the card's name element holds a name, whatever its words:
// people may be called "Lời mời", "Đã gửi lời mời" or "CLB Kết Bạn 4 Phương".
const INVITE_LABEL_RE = /^((bạn )?đã gửi lời mời kết bạn|lời mời kết bạn( đã gửi)?)$/iu;

function isInviteLabel(line) {
  return INVITE_LABEL_RE.test(line.replace(/\s+/gu, ' ').trim());
}

// The card of one recall action: its nearest ".card-wrapper" when that holds no other action,
// else its parent.
function recallRow(action) {
  const card = action.closest('.card-wrapper');
  if (!card) return action.parentElement;
  const others = Array.from(card.querySelectorAll('[class*="btn__action"], button, [class*="btn"]'))
    .filter((el) => el !== action && !el.contains(action) && !action.contains(el) && RECALL_ACTION_RE.test(text(el)));
  return others.length === 0 ? card : action.parentElement;
}

// The person an invitation card names: its name element as it reads; else the first name-like
// element that is not the status line; else the card's text lines that are neither the action
// nor the status line.
function recallName(row, action) {
  for (const [sel, mayBeLabel] of [['.card-name .name', false], ['.name', false], ['.card-name', true],
    ['[class*="name"]', true]]) {
    for (const el of row.querySelectorAll(sel)) {
      if (action.contains(el) || el.contains(action)) continue;
      const name = cleanName(text(el));
      if (name && !(mayBeLabel && isInviteLabel(name))) return name;
    }
  }
  const lines = [];
  const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = n.textContent.trim();
    if (t && !action.contains(n) && !isInviteLabel(t)) lines.push(t);
  }
  return lines.join(' ').slice(0, 60);
}

export function recallAllPending() {
  return endingAtTop(recallAll);
}

async function recallAll() {
  tasks.cancelled = false;
  await closeAllModals();
  if (!(await clickTab('Danh bạ'))) throw new Error('không mở được tab Danh bạ');
  if (!(await clickSubmenu(/lời mời kết bạn/iu))) throw new Error('không thấy mục Lời mời kết bạn trong Danh bạ');
  await sleep(800);
  const names = [];
  for (let i = 0; i < 500; i++) {
    if (tasks.cancelled) throw new Error('Đã huỷ');
    const action = nextRecallAction();
    if (!action) break;
    const name = recallName(recallRow(action), action);
    const before = allModals().length;
    action.click();
    await sleep(600);
    const modals = allModals();
    if (modals.length > before) {
      const ok = modalButtonEls(modals[modals.length - 1]).filter((b) => CONFIRM_RE.test(text(b))).pop();
      if (!ok) throw new Error('không thấy nút xác nhận thu hồi');
      ok.click();
      await sleep(600);
    }
    for (let j = 0; j < 20 && action.isConnected && visible(action); j++) await sleep(150);
    if (action.isConnected && visible(action)) {
      throw new Error(`Zalo không thu hồi được lời mời của ${name} (đã thu hồi ${names.length})`);
    }
    names.push(name);
    await sleep(400 + Math.floor(Math.random() * 400));
  }
  const emptyAfter = !nextRecallAction();
  await clickTab('Tin nhắn');
  return { recalled: names.length, names: names, emptyAfter: emptyAfter };
}

export async function friendIds() {
  return (await storedGroupIds(null)).friendIds;
}

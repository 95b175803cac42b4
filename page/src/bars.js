// Injected bars: the quick replies bar above Zalo's composer toolbar and the conversation bar under
// its chat header.

import { COMPOSER, chatHeaderName, currentThread, q, text } from './page.js';
import { closePops, openAutoReplyPop, openSchedulePop } from './popovers.js';
import { emit } from './protocol.js';
import { status } from './status.js';
import { ensureQuickStyle } from './style.js';

export function mk(tag, cls, content) {
  const el = document.createElement(tag);
  if (cls) el.className = cls;
  if (content !== undefined && content !== null) el.textContent = String(content);
  return el;
}

export function button(cls, label, tip, onClick) {
  const b = mk('button', cls, label);
  b.type = 'button';
  if (tip) b.title = tip;
  b.addEventListener('click', (ev) => {
    ev.preventDefault();
    ev.stopPropagation();
    onClick(ev);
  });
  return b;
}

// Quick replies bar, above Zalo's composer toolbar.

let quickReplies = [];

export function setQuickReplies(items) {
  quickReplies = Array.isArray(items) ? items : [];
  renderQuickBar();
}

function renderQuickBar() {
  const bar = document.getElementById('qx-quick');
  if (!bar) return;
  bar.replaceChildren(mk('span', 'qx-label', 'Torvane:'));
  const sched = button('qx-chip qx-sched qx-pop-owner', '⏰ Gửi sau…',
    'Lên lịch gửi nội dung đang soạn cho hội thoại này', () => openSchedulePop(sched));
  bar.appendChild(sched);
  if (!quickReplies.length) {
    bar.appendChild(mk('span', 'qx-chip qx-muted', 'chưa có mẫu tin (thêm ở tab Cài đặt → Mẫu tin nhắn)'));
    return;
  }
  for (const entry of quickReplies) {
    const e = entry || {};
    const tip = typeof e.text === 'string' ? e.text.slice(0, 300) : '';
    bar.appendChild(button('qx-chip', e.name === undefined || e.name === null ? '' : e.name, tip,
      () => emit('quick-reply', { id: e.id, thread: chatHeaderName() })));
  }
}

export function placeQuickBar() {
  const composer = q(COMPOSER);
  const toolbar = composer ? document.querySelector('.chat-box-bar') : null;
  let bar = document.getElementById('qx-quick');
  if (!composer || !toolbar || !toolbar.parentElement) {
    if (bar) bar.style.display = 'none';
    return;
  }
  ensureQuickStyle();
  if (!bar) {
    bar = document.createElement('div');
    bar.id = 'qx-quick';
  }
  if (toolbar.previousElementSibling !== bar) toolbar.parentElement.insertBefore(bar, toolbar);
  if (!bar.firstElementChild) renderQuickBar();
  bar.style.display = 'flex';
}

// Conversation bar, under Zalo's chat header.

const HEADER = '#chatViewContainer > header#header, #chatViewContainer header';
export let curThread = { id: null, name: '' };
export let threadInfo = null;
let noteOpen = false;
let noteTimer = null;
let noteEdit = null; // the open editor: {area, status, id, name, info} of the conversation it edits

function autoReplyLabel(info) {
  const ar = info && info.autoReply;
  if (!ar || !ar.mode || ar.mode === 'default') {
    return info && info.globalOn ? 'theo luật chung' : 'theo luật chung (đang tắt)';
  }
  if (ar.mode === 'off') return 'tắt cho hội thoại này';
  return 'bật: ' + (ar.label ? ar.label : '?');
}

function noteText() {
  return threadInfo && typeof threadInfo.note === 'string' ? threadInfo.note : '';
}

export function localTime(d) {
  return d.toLocaleTimeString('vi-VN', { hour: '2-digit', minute: '2-digit' });
}

// Saves what the editor holds under the conversation it was opened for, which is not always the
// one open now: the runner or auto-reply may switch conversations while the user types.
function saveNote(edit) {
  if (noteTimer !== null) {
    clearTimeout(noteTimer);
    noteTimer = null;
  }
  if (!edit) return;
  const value = edit.area.value;
  const saved = typeof edit.info.note === 'string' ? edit.info.note : '';
  if (value === saved) return;
  edit.info.note = value;
  emit('note-save', { id: edit.id, name: edit.name, text: value });
  edit.status.textContent = 'Đã lưu ' + localTime(new Date());
}

// Saves a note still waiting for its timer before the editor goes away.
function flushNote() {
  const edit = noteEdit;
  noteEdit = null;
  if (edit && noteTimer !== null) saveNote(edit);
}

function renderHeadBar() {
  const bar = document.getElementById('qx-head');
  if (!bar) return;
  flushNote();
  bar.replaceChildren();
  const info = threadInfo;
  const mode = info && info.autoReply ? info.autoReply.mode : null;
  let arText = '🤖 Tự trả lời: ';
  if (info) arText += autoReplyLabel(info);
  else arText += curThread.id ? '…' : 'không rõ hội thoại';
  const ar = button('qx-btn qx-pop-owner' + (mode === 'on' ? ' qx-on' : mode === 'off' ? ' qx-off' : ''), arText,
    'Bật/tắt trả lời tự động riêng cho hội thoại này', () => openAutoReplyPop(ar));
  ar.disabled = !info;
  const note = noteText();
  const hasNote = note.trim() !== '';
  const noteBtn = button('qx-btn' + (hasNote ? ' qx-on' : ''),
    noteOpen ? '📝 Đóng ghi chú' : hasNote ? '📝 Ghi chú •' : '📝 Ghi chú',
    'Ghi chú riêng về khách này, chỉ bạn thấy (lưu trong Torvane)', () => {
      noteOpen = !noteOpen;
      renderHeadBar();
      if (noteOpen) {
        const area = document.getElementById('qx-note');
        if (area) area.focus();
      }
    });
  noteBtn.disabled = !info;
  const exp = button('qx-btn', '📤 Xuất hội thoại', 'Lưu hội thoại này thành conversation.html (kèm ảnh) vào thư mục xuất',
    () => emit('export', { id: curThread.id, name: curThread.name }));
  exp.disabled = !curThread.id;
  bar.append(ar, noteBtn, exp);
  if (info && info.excluded) bar.appendChild(mk('span', 'qx-tag qx-tag-off', '⛔ Không gửi'));
  if (info && Array.isArray(info.tags)) for (const t of info.tags) bar.appendChild(mk('span', 'qx-tag', t));
  if (hasNote && !noteOpen) {
    const snip = mk('span', 'qx-note-snip', note.replace(/\s+/g, ' ').trim());
    snip.title = note;
    snip.addEventListener('click', () => {
      noteOpen = true;
      renderHeadBar();
    });
    bar.appendChild(snip);
  }
  if (noteOpen && info) {
    const wrap = mk('div', 'qx-note-wrap');
    const area = mk('textarea', 'qx-note');
    area.id = 'qx-note';
    area.placeholder = 'Ghi chú về khách: địa chỉ, số đo, đã mua gì, lưu ý… Tự lưu khi gõ xong.';
    area.value = note;
    const status = mk('span', 'qx-note-status');
    const edit = { area: area, status: status, id: curThread.id, name: curThread.name, info: info };
    noteEdit = edit;
    area.addEventListener('input', () => {
      status.textContent = 'đang gõ…';
      if (noteTimer !== null) clearTimeout(noteTimer);
      noteTimer = setTimeout(() => saveNote(edit), 900);
    });
    area.addEventListener('blur', () => saveNote(edit));
    wrap.append(area, status);
    bar.appendChild(wrap);
  }
}

// Zalo draws only the rows near the list's viewport: once the list scrolls away from the open
// conversation its row is gone. Names are not unique, so the conversation counts as the same only
// while the header shows the name and picture it had when its row was last seen selected, and
// nothing has opened a conversation since (a row of the list or of the search results, a contact,
// the search box's Enter, a profile's "Nhắn tin").
let seen = null;

function headerAvatar(header) {
  const img = header.querySelector('img');
  // Zalo signs picture addresses anew at each render: the part before "?" names the picture.
  return img ? (img.getAttribute('src') || '').split('?')[0] : '';
}

function selectedRowShown() {
  const sel = document.querySelector('#conversationList .conv-item.selected');
  return !!sel && sel.offsetParent !== null;
}

function sameAsSeen(name, avatar) {
  return seen !== null && curThread.id !== null && seen.id === curThread.id
    && name !== '' && name === seen.name && avatar !== '' && avatar === seen.avatar;
}

function forgetSeenOnOpening(ev) {
  const target = ev.target instanceof Element ? ev.target : null;
  if (!target) return;
  if (ev.type === 'keydown') {
    if (ev.key === 'Enter' && target.closest('#contact-search-input')) seen = null;
    return;
  }
  if (target.closest('.conv-item, .contact-item-v2-wrapper')) {
    seen = null;
    return;
  }
  if (text(target.closest('button, [class*="btn"]') || target) === 'Nhắn tin') seen = null;
}

// Installed once: the page's own clicks count as well as the user's.
export function watchConversationOpening() {
  document.addEventListener('click', forgetSeenOnOpening, true);
  document.addEventListener('keydown', forgetSeenOnOpening, true);
}

export function placeHeadBar() {
  const header = document.querySelector(HEADER);
  let bar = document.getElementById('qx-head');
  if (!header || !header.parentElement) {
    if (bar) bar.style.display = 'none';
    return;
  }
  ensureQuickStyle();
  if (!bar) {
    bar = document.createElement('div');
    bar.id = 'qx-head';
  }
  if (header.nextElementSibling !== bar) header.parentElement.insertBefore(bar, header.nextSibling);
  bar.style.display = 'flex';
  const t = currentThread();
  const avatar = headerAvatar(header);
  if (t.id !== null) {
    if (selectedRowShown()) seen = { id: t.id, name: t.name, avatar: avatar };
  } else if (sameAsSeen(t.name, avatar)) {
    t.id = curThread.id;
  }
  if (t.id !== curThread.id) {
    flushNote();
    curThread = t;
    threadInfo = null;
    noteOpen = false;
    closePops();
    renderHeadBar();
    if (t.id !== null) emit('thread-open', { id: t.id, name: t.name });
  } else if (t.name !== curThread.name) {
    curThread = t;
  } else if (!bar.firstElementChild) {
    renderHeadBar();
  }
}

export function setThreadInfo(info) {
  if (!info || info.id !== curThread.id) return;
  threadInfo = info;
  renderHeadBar();
}

export function refreshThread() {
  if (curThread.id) emit('thread-open', { id: curThread.id, name: curThread.name });
}

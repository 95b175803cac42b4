// Busy overlay: keeps the user's own input off the page while a task drives it.

import { ensureQuickStyle } from './style.js';

const BLOCKED_EVENTS = ['mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu', 'wheel',
  'keydown', 'keypress', 'keyup', 'paste', 'drop'];
let busyNote = '';
let busyTimer = null;
let busyWanted = false; // the window lock is held: the overlay is due (or shown)

function blockUserInput(ev) {
  if (!ev.isTrusted) return;
  const overlay = document.getElementById('qx-busy');
  if (!overlay || overlay.style.display === 'none') return;
  ev.stopImmediatePropagation();
  ev.preventDefault();
}

// Registered when the script installs, before Zalo's own listeners, so they see every event first.
export function blockUserInputWhileBusy() {
  for (const type of BLOCKED_EVENTS) {
    window.addEventListener(type, blockUserInput, { capture: true, passive: false });
  }
}

function showBusy() {
  busyTimer = null;
  if (!busyWanted) return;
  if (!document.body) {
    // Still loading: show it once there is a body to put it in, if the lock is still held then
    // and no newer take has restarted the wait.
    document.addEventListener('DOMContentLoaded', () => {
      if (busyWanted && busyTimer === null) showBusy();
    }, { once: true });
    return;
  }
  ensureQuickStyle();
  let overlay = document.getElementById('qx-busy');
  if (!overlay) {
    overlay = document.createElement('div');
    overlay.id = 'qx-busy';
    const card = document.createElement('div');
    card.className = 'qx-busy-card';
    const spin = document.createElement('div');
    spin.className = 'qx-spin';
    const title = document.createElement('div');
    title.className = 'qx-busy-title';
    title.textContent = 'Torvane đang thao tác';
    const note = document.createElement('div');
    note.className = 'qx-busy-note';
    const hint = document.createElement('div');
    hint.className = 'qx-busy-hint';
    hint.textContent = 'Đừng bấm vào Zalo cho tới khi xong, tool sẽ tự trả lại.';
    card.append(spin, title, note, hint);
    overlay.appendChild(card);
    document.body.appendChild(overlay);
  }
  overlay.querySelector('.qx-busy-note').textContent = busyNote;
  overlay.style.display = 'flex';
}

export function setBusy(arg) {
  const a = arg || {};
  busyNote = a.note === undefined || a.note === null || a.note === '' ? '' : String(a.note);
  if (busyTimer !== null) {
    clearTimeout(busyTimer);
    busyTimer = null;
  }
  busyWanted = !!a.busy;
  const overlay = document.getElementById('qx-busy');
  if (a.busy) {
    if (overlay && overlay.style.display !== 'none') {
      overlay.querySelector('.qx-busy-note').textContent = busyNote;
      return;
    }
    busyTimer = setTimeout(showBusy, 700);
  } else if (overlay) {
    overlay.style.display = 'none';
  }
}

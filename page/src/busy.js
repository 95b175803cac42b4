// Busy overlay: keeps the user's own input off the page while a task drives it.

import { ensureQuickStyle } from './style.js';

const BLOCKED_EVENTS = ['mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu', 'wheel',
  'keydown', 'keypress', 'keyup', 'paste', 'drop'];
let busyNote = '';
let busyTimer = null;
let busyWanted = false; // the window lock is held
let busyDue = false; // ... and has been for 700 ms: the overlay is due
// Whether the shell shows this page to the user. A page that was not told is out of sight: the
// shell tells every page once it has loaded and whenever its view is brought on screen or parked.
let onScreen = false;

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

function overlayShown() {
  const overlay = document.getElementById('qx-busy');
  return !!overlay && overlay.style.display !== 'none';
}

// The overlay is drawn only in a page on screen: a parked page keeps none (its layers would stay
// in memory for nothing), and gets it at once when it is brought on screen while due.
function render() {
  const overlay = document.getElementById('qx-busy');
  if (!(busyWanted && busyDue && onScreen)) {
    if (overlay) overlay.style.display = 'none';
    return;
  }
  if (!document.body) {
    // Still loading: drawn once there is a body to put it in, if it is still due then.
    document.addEventListener('DOMContentLoaded', render, { once: true });
    return;
  }
  showBusy(overlay);
}

function showBusy(existing) {
  ensureQuickStyle();
  let overlay = existing;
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

function becameDue() {
  busyTimer = null;
  busyDue = true;
  render();
}

export function setBusy(arg) {
  const a = arg || {};
  busyNote = a.note === undefined || a.note === null || a.note === '' ? '' : String(a.note);
  if (busyTimer !== null) {
    clearTimeout(busyTimer);
    busyTimer = null;
  }
  const due = busyWanted && busyDue;
  busyWanted = !!a.busy;
  if (a.busy && due) {
    // Already due: a new note shows at once (a parked page keeps it for when it is shown).
    if (overlayShown()) document.querySelector('#qx-busy .qx-busy-note').textContent = busyNote;
    return;
  }
  busyDue = false;
  if (a.busy) busyTimer = setTimeout(becameDue, 700);
  render();
}

// The shell says whether the user sees this page: {shown}.
export function setOnScreen(arg) {
  onScreen = !!(arg && arg.shown);
  render();
}

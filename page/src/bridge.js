// Bridge script: installed at document start into the top frame of every Zalo web view, after the
// command channel (channel.js) and the line that sets window.__QX_DEBUG. It runs before Zalo's own
// page code and before the DOM exists, so everything that touches the page waits for it.
//
// The core calls window.__qx.__handle(id, method, params); the answer goes back through the
// command `bridge_result` {id, ok, data}. Page events go out through `bridge_event` {kind, payload}.
// Failures are thrown as Errors whose Vietnamese messages are part of the contract with the core:
// the job runner looks for phrases inside them, so keep them byte for byte.
//
// Optional page globals read once at start:
//   window.__QX_DEBUG      true installs the debugging methods and traffic logs (false in builds).
//   window.__QX_CHAT_HOST  the host of the Zalo Web chat origin (default "chat.zalo.me"); the
//                          shell sets it when it is configured to another host (test builds).
//
// The modules of page/src are joined into one classic script by page/build.mjs: the release form
// from release.entry.js, the form of test builds and page tests from debug.entry.js, which adds the
// debugging surface (debugging.js) that the release form does not contain at all.

import { trackUserInput } from './activity.js';
import {
  placeHeadBar, placeQuickBar, refreshThread, setQuickReplies, setThreadInfo, watchConversationOpening,
} from './bars.js';
import { blockUserInputWhileBusy, setBusy, setOnScreen } from './busy.js';
import { exportConversation, fetchBlob } from './export.js';
import {
  addFriend, addFriendByPhone, friendIds, recallAllPending, recallFriendRequest,
  recallFriendRequestByPhone,
} from './invitations.js';
import { contacts, inbox, threads } from './lists.js';
import { groupMembers } from './members.js';
import { closePopsOnOutsidePress, toast } from './popovers.js';
import { emit, errorText, invoke, pause, polls, tasks } from './protocol.js';
import { fillComposer, sendMessage } from './send.js';
import { status } from './status.js';

// Method table and entry object

export const methods = Object.create(null);
methods.ping = () => 'pong';
methods.status = () => status();
methods.contacts = (p) => contacts(p);
methods.threads = () => threads();
methods.inbox = () => inbox();
methods.sendMessage = (p) => sendMessage(p);
methods.exportConversation = (p) => exportConversation(p);
methods.fetchBlob = (p) => fetchBlob(p);
methods.groupMembers = (p) => groupMembers(p);
methods.addFriend = (p) => addFriend(p);
methods.addFriendByPhone = (p) => addFriendByPhone(p);
methods.recallFriendRequest = (p) => recallFriendRequest(p);
methods.recallFriendRequestByPhone = (p) => recallFriendRequestByPhone(p);
methods.recallAllPending = () => recallAllPending();
methods.friendIds = () => friendIds();
methods.fillComposer = (p) => fillComposer(p);
methods.toast = (p) => toast(p);
// Marks the long tasks to stop at their next check. With {wait: true} (the core gave up on a
// call) every running method also stops at its next pause, and the answer comes once none runs:
// true, or false when one still runs after 10 s.
let runningTasks = 0;
methods.cancelTask = async (p) => {
  tasks.cancelled = true;
  if (!p.wait || runningTasks === 0) return true;
  tasks.stopping = true;
  try {
    for (let i = 0; i < polls(10000, 50) && runningTasks > 0; i++) await pause(50);
  } finally {
    tasks.stopping = false;
  }
  return runningTasks === 0;
};

function __handle(id, method, params) {
  Promise.resolve()
    .then(() => {
      const fn = typeof method === 'string' ? methods[method] : undefined;
      if (typeof fn !== 'function') throw new Error('unknown method ' + method);
      const p = params === null || params === undefined ? {} : params;
      if (method === 'cancelTask') return fn(p);
      runningTasks++;
      return Promise.resolve().then(() => fn(p)).finally(() => {
        runningTasks--;
      });
    })
    .then((data) => invoke('bridge_result', { id: id, ok: true, data: data === undefined ? null : data }))
    .catch((err) => invoke('bridge_result', { id: id, ok: false, data: errorText(err) }))
    .catch(() => {});
}

// Installs the bridge once per document: a second run of the script changes nothing.
// `addDebugging`, given by the debug build, adds its methods to the table first.
export function install(addDebugging) {
  if (window.__qx) return;
  trackUserInput();
  blockUserInputWhileBusy();
  closePopsOnOutsidePress();
  watchConversationOpening();
  if (addDebugging) addDebugging();

  window.__qx = {
    methods: methods,
    setQuickReplies: setQuickReplies,
    setBusy: setBusy,
    setOnScreen: setOnScreen,
    setThreadInfo: setThreadInfo,
    toast: toast,
    refreshThread: refreshThread,
    __handle: __handle,
  };

  if (document.readyState === 'complete') {
    emit('ready', status());
  } else {
    window.addEventListener('load', () => emit('ready', status()), { once: true });
  }
  setInterval(() => emit('status', status()), 10000);
  placeBarsOnChange();
}

// At most one placement of the bars every PLACE_GAP_MS.
const PLACE_GAP_MS = 400;

function placeBars() {
  try {
    placeQuickBar();
  } catch (e) {
    // the next run tries again
  }
  try {
    placeHeadBar();
  } catch (e) {
    // the next run tries again
  }
}

// The bars depend only on the page's document: they are put back in place after it changes, within
// PLACE_GAP_MS, and a page that changes nothing costs nothing (no timer runs while it is quiet).
// Changes inside the bars themselves are their own doing and need no placement.
function placeBarsOnChange() {
  let timer = null;
  let last = -Infinity;
  const run = () => {
    timer = null;
    last = Date.now();
    placeBars();
  };
  const inBars = (node) => {
    const el = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
    return !!el && !!el.closest('#qx-quick, #qx-head');
  };
  new MutationObserver((records) => {
    if (timer !== null || records.every((r) => inBars(r.target))) return;
    timer = setTimeout(run, Math.max(0, last + PLACE_GAP_MS - Date.now()));
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  run();
}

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
// The lines between "// debug-only:begin" and "// debug-only:end" are the debugging surface: the
// release build cuts them out of the script it embeds (cmake/release_script.cmake), so only test
// builds and the page tests carry them.
(function () {
  'use strict';
  if (window.__qx) return;

  // debug-only:begin
  const DEBUG = !!window.__QX_DEBUG;
  // debug-only:end
  const CHAT_HOST = typeof window.__QX_CHAT_HOST === 'string' && window.__QX_CHAT_HOST
    ? window.__QX_CHAT_HOST
    : 'chat.zalo.me';

  // ---------------------------------------------------------------------------------------------
  // Channel, events, timers, value conversion

  function channelInvoke() {
    const internals = window.__TORVANE_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') return internals.invoke;
    const pub = window.__TORVANE__;
    if (pub && pub.core && typeof pub.core.invoke === 'function') return pub.core.invoke;
    return null;
  }

  function invoke(cmd, args) {
    const fn = channelInvoke();
    if (!fn) {
      return Promise.reject(new Error('the shell command channel is not available in this page'));
    }
    try {
      return Promise.resolve(fn(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function emit(kind, payload) {
    invoke('bridge_event', { kind: kind, payload: payload === undefined ? null : payload })
      .catch(() => {});
  }

  // True while cancelTask stops the page's running work: every task pauses through sleep, which
  // then throws instead of going on.
  let stopping = false;

  function pause(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  async function sleep(ms) {
    if (stopping) throw new Error('Đã huỷ');
    await pause(ms);
    if (stopping) throw new Error('Đã huỷ');
  }

  // Number of checks of a bounded poll: "for up to `limit` ms, every `every` ms".
  function polls(limit, every) {
    return Math.max(1, Math.ceil(limit / every));
  }

  const MAX_STR = 400;

  function safe(v, depth) {
    depth = depth || 0;
    if (v === null || v === undefined) return v;
    const t = typeof v;
    if (t === 'string') return v.length > MAX_STR ? v.slice(0, MAX_STR) + '...' : v;
    if (t === 'number' || t === 'boolean') return v;
    if (t === 'bigint') return v.toString();
    if (t === 'function') return '[fn]';
    if (t === 'symbol') return String(v);
    if (v instanceof ArrayBuffer) return '[ArrayBuffer ' + v.byteLength + ']';
    if (ArrayBuffer.isView(v)) {
      const name = v.constructor && v.constructor.name ? v.constructor.name : 'View';
      return '[' + name + ' ' + (typeof v.length === 'number' ? v.length : v.byteLength) + ']';
    }
    if (typeof Blob !== 'undefined' && v instanceof Blob) return '[Blob ' + v.size + ']';
    if (v instanceof Date) return isNaN(v.getTime()) ? String(v) : v.toISOString();
    if (depth > 6) return '[depth]';
    if (Array.isArray(v)) return v.slice(0, 50).map((x) => safe(x, depth + 1));
    const out = {};
    let n = 0;
    for (const k of Object.keys(v)) {
      if (n >= 81) {
        out.__more = true;
        break;
      }
      try {
        out[k] = safe(v[k], depth + 1);
      } catch (e) {
        out[k] = '[err]';
      }
      n++;
    }
    return out;
  }

  // WebKit's error.stack holds only the frames, so the message is put in front of it.
  function errorText(err) {
    const head = String(err);
    const stack = err && typeof err === 'object' && typeof err.stack === 'string' ? err.stack : '';
    if (!stack) return head;
    return stack.startsWith(head) ? stack : head + '\n' + stack;
  }

  // ---------------------------------------------------------------------------------------------
  // Busy overlay: keeps the user's own input off the page while a task drives it. The listeners
  // are registered now, before Zalo's own, so they see every event first.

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
  for (const type of BLOCKED_EVENTS) {
    window.addEventListener(type, blockUserInput, { capture: true, passive: false });
  }

  const FONT = 'font:13px "Segoe UI",system-ui,sans-serif';
  const QX_STYLE_RULES = [
    `#qx-quick{display:flex;flex-direction:row;flex-wrap:nowrap;overflow-x:auto;scrollbar-width:thin;align-items:center;gap:6px;padding:5px 12px 2px;box-sizing:border-box;width:100%;background:#fff;border-top:1px solid #e4e8ec;${FONT};color:#1c2430}`,
    '#qx-quick .qx-label{color:#8b95a5;margin-right:2px;white-space:nowrap;flex:0 0 auto}',
    '#qx-quick .qx-chip{flex:0 0 auto;border:1px solid #c7dcff;background:#e5efff;color:#0b4fbf;border-radius:14px;padding:3px 10px;cursor:pointer;max-width:200px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;line-height:18px}',
    '#qx-quick .qx-chip:hover{background:#d2e4ff}',
    '#qx-quick .qx-chip.qx-muted{background:#f3f5f6;border-color:#dfe2e7;color:#8b95a5;cursor:default}',
    '#qx-quick .qx-chip.qx-sched{background:#fff7e6;border-color:#ffd591;color:#ad4e00}',
    '#qx-busy{position:fixed;inset:0;z-index:2147483600;display:flex;align-items:center;justify-content:center;background:rgba(255,255,255,0.55);backdrop-filter:blur(1.5px);-webkit-backdrop-filter:blur(1.5px);cursor:progress;font:14px "Segoe UI",system-ui,sans-serif;color:#1c2430}',
    '#qx-busy .qx-busy-card{display:flex;flex-direction:column;align-items:center;gap:8px;padding:22px 28px;background:#fff;border-radius:14px;box-shadow:0 8px 30px rgba(0,0,0,0.18);max-width:420px;text-align:center}',
    '#qx-busy .qx-spin{width:34px;height:34px;box-sizing:border-box;border:4px solid #d6e4ff;border-top-color:#0068ff;border-radius:50%;animation:qx-spin 0.9s linear infinite}',
    '@keyframes qx-spin{to{transform:rotate(360deg)}}',
    '#qx-busy .qx-busy-title{font-weight:700;font-size:15px}',
    '#qx-busy .qx-busy-note{color:#0b4fbf}',
    '#qx-busy .qx-busy-hint{color:#8b95a5;font-size:12px}',
    `#qx-head{display:flex;flex-direction:row;flex-wrap:wrap;align-items:center;gap:6px;padding:4px 12px 5px;box-sizing:border-box;width:100%;background:#fff;border-bottom:1px solid #e4e8ec;${FONT};color:#1c2430}`,
    `.qx-btn{border:1px solid #dfe2e7;background:#f7f8fa;color:#1c2430;border-radius:8px;padding:3px 10px;cursor:pointer;${FONT};white-space:nowrap;line-height:18px}`,
    '.qx-btn:hover{background:#eef1f5}',
    '.qx-btn:disabled{opacity:0.55;cursor:default}',
    '.qx-btn.qx-on{background:#e5efff;border-color:#c7dcff;color:#0b4fbf}',
    '.qx-btn.qx-off{background:#fff1f0;border-color:#ffcfcc;color:#b42318}',
    '.qx-btn.qx-primary{background:#0068ff;border-color:#0068ff;color:#fff}',
    '.qx-btn.qx-primary:hover{background:#0056d6}',
    '.qx-tag{font-size:11px;border:1px solid #dfe2e7;border-radius:10px;padding:0 7px;color:#5b6675;background:#fff}',
    '.qx-tag-off{color:#b42318;border-color:#ffcfcc;background:#fff1f0}',
    '.qx-note-snip{flex:1 1 120px;min-width:0;color:#5b6675;font-size:12px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;cursor:pointer;border-left:3px solid #ffd666;padding-left:8px}',
    '.qx-note-wrap{flex:1 1 100%;display:flex;flex-direction:column;gap:2px}',
    `.qx-note{width:100%;box-sizing:border-box;min-height:56px;max-height:160px;resize:vertical;border:1px solid #dfe2e7;border-radius:8px;padding:6px 8px;${FONT};background:#fffbe6}`,
    '.qx-note-status{font-size:11px;color:#8b95a5;text-align:right;min-height:14px}',
    `.qx-pop{position:fixed;z-index:2147483500;background:#fff;border:1px solid #e4e8ec;border-radius:12px;box-shadow:0 8px 30px rgba(0,0,0,0.18);padding:12px 14px;min-width:300px;max-width:420px;display:flex;flex-direction:column;gap:8px;${FONT};color:#1c2430}`,
    '.qx-pop-title{font-weight:700;font-size:14px}',
    '.qx-pop-row{display:flex;flex-direction:row;flex-wrap:wrap;gap:6px;align-items:center}',
    '.qx-radio{display:flex;align-items:flex-start;gap:4px;cursor:pointer}',
    `.qx-select,.qx-input{border:1px solid #dfe2e7;border-radius:8px;padding:4px 8px;${FONT};max-width:100%;background:#fff;color:#1c2430}`,
    '.qx-select{margin-left:22px}',
    '.qx-hint{color:#8b95a5;font-size:12px;white-space:pre-wrap}',
    '.qx-grid{display:grid;grid-template-columns:repeat(3,1fr);gap:6px}',
    `#qx-toast{position:fixed;left:50%;transform:translateX(-50%);bottom:96px;z-index:2147483550;background:#1c2430;color:#fff;padding:9px 16px;border-radius:10px;box-shadow:0 6px 24px rgba(0,0,0,0.25);${FONT};max-width:70%;display:none}`,
    '#qx-toast.qx-err{background:#b42318}',
  ].join('\n');

  function ensureQuickStyle() {
    if (document.getElementById('qx-style')) return;
    const style = document.createElement('style');
    style.id = 'qx-style';
    style.textContent = QX_STYLE_RULES;
    (document.head || document.documentElement).appendChild(style);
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

  function setBusy(arg) {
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

  // ---------------------------------------------------------------------------------------------
  // Page helpers

  const COMPOSER = '#richInput';
  const ZALO_ID = /^g?\d{8,25}$/;

  function visible(el) {
    return !!el && el.offsetParent !== null;
  }

  function shown(el) {
    return !!el && el.getClientRects().length > 0;
  }

  function text(el) {
    return el ? (el.textContent || '').trim() : '';
  }

  function q(selector, root) {
    const all = (root || document).querySelectorAll(selector);
    for (const el of all) if (visible(el)) return el;
    return null;
  }

  function visibleAll(selector, root) {
    return Array.from((root || document).querySelectorAll(selector)).filter(visible);
  }

  function cleanAvatar(src) {
    if (typeof src !== 'string') return null;
    return /^(https?:|data:)/.test(src) ? src : null;
  }

  function looksEncrypted(s) {
    return typeof s === 'string' && s !== '' && /^[A-Za-z0-9+/]{16,}={0,2}$/.test(s);
  }

  function cleanName(v) {
    if (v === null || v === undefined || v === '') return null;
    const s = String(v).replace(/\u00a0/g, ' ').trim();
    if (!s || looksEncrypted(s)) return null;
    return s;
  }

  function isZaloId(v) {
    return typeof v === 'string' && ZALO_ID.test(v);
  }

  function realId(v) {
    if (v === null || v === undefined) return null;
    const s = String(v);
    return isZaloId(s) ? s : null;
  }

  function scrollerOf(el) {
    let cur = el;
    for (let i = 0; i < 15 && cur && cur.nodeType === 1; i++) {
      const oy = getComputedStyle(cur).overflowY || '';
      if (cur.scrollHeight > cur.clientHeight + 10 && /auto|scroll|overlay/.test(oy)) return cur;
      cur = cur.parentElement;
    }
    return null;
  }

  function fiberOf(node) {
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

  function fiberProps(el, test, maxUp, maxSteps) {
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

  async function clickTab(title) {
    const tab = Array.from(document.querySelectorAll('[title]'))
      .find((el) => el.getAttribute('title') === title && visible(el));
    if (!tab) return false;
    tab.click();
    await sleep(900);
    return true;
  }

  async function clickSubmenu(re) {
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

  async function scrollHarvest(scroller, harvest, limit) {
    const steps = limit === undefined ? 120 : limit;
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

  function harvestContactRows(map, kind) {
    for (const row of document.querySelectorAll('.contact-item-v2-wrapper')) {
      const name = cleanName(text(row.querySelector('.name, .name-wrapper')));
      const id = fiberItemId(row);
      if (!name || !id || map.has(id)) continue;
      const img = row.querySelector('img');
      map.set(id, { id: id, kind: kind, name: name, avatar: cleanAvatar(img ? img.getAttribute('src') : null) });
    }
  }

  function harvestConvList(map) {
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

  function setSearch(box, value) {
    box.focus();
    const proto = Object.getPrototypeOf(box);
    const desc = Object.getOwnPropertyDescriptor(proto, 'value')
      || Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
    desc.set.call(box, value);
    box.dispatchEvent(new Event('input', { bubbles: true }));
  }

  function hiddenIdSet() {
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

  function rowName(row) {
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
  async function revealHidden(pin) {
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

  function chatHeaderName() {
    const el = document.querySelector('[class*="header-title"], .chat-header .name, [class*="chat-title"]');
    return text(el).replace(/\u00a0/g, ' ').trim();
  }

  function currentThread() {
    const sel = document.querySelector('#conversationList .conv-item.selected');
    const item = sel ? sel.closest('.msg-item[anim-data-id]') : null;
    return { id: item ? item.getAttribute('anim-data-id') : null, name: chatHeaderName() };
  }

  // ---------------------------------------------------------------------------------------------
  // Stored ids (IndexedDB)

  function req(r) {
    return new Promise((resolve, reject) => {
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
  }

  function openDb(name) {
    return new Promise((resolve, reject) => {
      const r = indexedDB.open(name);
      r.onupgradeneeded = () => {};
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
  }

  async function listDbs() {
    if (!window.indexedDB || typeof indexedDB.databases !== 'function') return [];
    const dbs = await indexedDB.databases();
    return (dbs || []).map((d) => ({ name: d.name, version: d.version }));
  }

  // ---------------------------------------------------------------------------------------------
  // Status and readiness

  function ownName() {
    const m = /^Zalo\s*[-–]\s*(.+)$/.exec(document.title || '');
    return m ? m[1].trim() : null;
  }

  function ownAvatar() {
    const img = document.querySelector('.nav__tabs__zalo img');
    const src = img ? img.getAttribute('src') || '' : '';
    return /^https?:/.test(src) ? src : null;
  }

  function status() {
    const onChat = location.host === CHAT_HOST;
    const loggedIn = onChat
      && (!!q(COMPOSER) || !!document.querySelector('#conversationList, #main-tab, #contact-search-input'));
    return {
      host: location.host,
      url: location.href,
      title: document.title,
      zaloName: ownName(),
      zaloAvatar: loggedIn ? ownAvatar() : null,
      loggedIn: loggedIn,
      readyState: document.readyState,
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Contacts, conversation list, inbox

  function rowProps(row, id) {
    return fiberProps(row, (p) => p.id === id && 'displayName' in p);
  }

  function unreadOf(props, id) {
    try {
      const entry = props.convlistController.unreadDataManager.data[id];
      const n = Number(entry.smsUnreadCount);
      return Number.isFinite(n) ? Math.trunc(n) : 0;
    } catch (e) {
      return 0;
    }
  }

  function msgTime(preview) {
    const t = preview && preview.messageTime !== undefined && preview.messageTime !== null
      ? Number(preview.messageTime)
      : 0;
    return Number.isFinite(t) ? Math.floor(t) : 0;
  }

  function harvestThreads(map) {
    const list = document.querySelector('#conversationList');
    if (!list) return;
    for (const row of list.querySelectorAll('.msg-item[anim-data-id]')) {
      const id = row.getAttribute('anim-data-id');
      if (!id || map.has(id)) continue;
      const props = rowProps(row, id);
      let name = props && props.displayName ? cleanName(props.displayName) : null;
      if (!props || !props.displayName) name = cleanName(text(row.querySelector('.conv-item-title__name')));
      if (!name) continue;
      const time = props ? msgTime(props.previewMsg) : 0;
      let kind;
      if (props && typeof props.isGroup === 'boolean') kind = props.isGroup ? 'group' : 'friend';
      else kind = id.startsWith('g') ? 'group' : 'friend';
      const img = row.querySelector('img');
      map.set(id, {
        id: id,
        kind: kind,
        name: name,
        avatar: cleanAvatar(img ? img.getAttribute('src') : null),
        pinned: row.classList.contains('pinned'),
        lastMsgAt: time > 0 ? Math.floor(time / 1000) : null,
        unread: props ? unreadOf(props, id) : 0,
      });
    }
  }

  function convScroller() {
    const list = document.querySelector('#conversationList');
    return list ? scrollerOf(list) || list : null;
  }

  async function contacts(params) {
    const pin = params && params.hiddenPin;
    const map = new Map();
    harvestConvList(map);
    if (document.querySelector('#conversationList')) {
      await scrollHarvest(convScroller(), () => harvestConvList(map), 60);
    }
    if (await clickTab('Danh bạ')) {
      await clickSubmenu(/bạn bè/iu);
      await sleep(400);
      let first = document.querySelector('.contact-item-v2-wrapper');
      await scrollHarvest(first ? scrollerOf(first) : null, () => harvestContactRows(map, 'friend'), 120);
      if (await clickSubmenu(/nhóm/iu)) {
        await sleep(400);
        first = document.querySelector('.contact-item-v2-wrapper');
        await scrollHarvest(first ? scrollerOf(first) : null, () => harvestContactRows(map, 'group'), 120);
      }
    }
    const hiddenIds = hiddenIdSet();
    for (const entry of map.values()) if (hiddenIds.has(entry.id)) entry.hidden = true;
    if (pin !== undefined && pin !== null && pin !== '') {
      try {
        for (const h of await revealHidden(pin)) {
          let hit = map.get(h.id);
          if (!hit) {
            for (const e of map.values()) {
              if (e.hidden && e.name === h.name) {
                hit = e;
                break;
              }
            }
          }
          if (hit) hit.hidden = true;
          else map.set(h.id, h);
        }
      } catch (e) {
        // the list gathered so far stands
      }
    }
    await clickTab('Tin nhắn');
    return Array.from(map.values(), (e) => ({
      id: e.id,
      kind: e.kind,
      name: e.name,
      avatar: e.avatar,
      hidden: !!e.hidden,
      source: e.hidden ? 'hidden' : 'dom',
    }));
  }

  async function threads() {
    await clickTab('Tin nhắn');
    const map = new Map();
    harvestThreads(map);
    if (document.querySelector('#conversationList')) {
      await scrollHarvest(convScroller(), () => harvestThreads(map), 80);
    }
    return Array.from(map.values());
  }

  function inbox() {
    const list = document.querySelector('#conversationList');
    if (!list) return [];
    const out = [];
    for (const row of list.querySelectorAll('.msg-item[anim-data-id]')) {
      const id = row.getAttribute('anim-data-id');
      if (!id) continue;
      const props = rowProps(row, id);
      if (!props) continue;
      const preview = props.previewMsg && typeof props.previewMsg === 'object' ? props.previewMsg : {};
      const sender = preview.dName === undefined || preview.dName === null || preview.dName === ''
        ? null
        : String(preview.dName);
      out.push({
        id: id,
        name: cleanName(props.displayName) || '',
        kind: props.isGroup === true ? 'group' : 'friend',
        unread: unreadOf(props, id),
        lastMsgMs: msgTime(preview),
        text: typeof preview.message === 'string' ? preview.message : '',
        sender: sender,
        system: !!preview.isSystemMsg,
      });
    }
    return out;
  }

  // ---------------------------------------------------------------------------------------------
  // Opening a conversation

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

  async function waitComposer() {
    for (let i = 0; i < 30; i++) {
      if (q(COMPOSER)) return true;
      await sleep(150);
    }
    return !!q(COMPOSER);
  }

  async function openThread(query, targetId, hidden, hiddenPin) {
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

  async function openThreadByPhone(phone) {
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

  // ---------------------------------------------------------------------------------------------
  // Group member panel and profiles

  function memberRows() {
    return Array.from(document.querySelectorAll('.chat-box-member__info')).filter(shown);
  }

  function allModals() {
    return Array.from(document.querySelectorAll('.zl-modal')).filter(shown);
  }

  function profileModal() {
    return allModals()[0] || null;
  }

  function modalButtonEls(modal) {
    return Array.from(modal.querySelectorAll('button, [class*="btn"]')).filter(shown);
  }

  function modalButtons(modal) {
    const out = [];
    for (const el of modalButtonEls(modal)) {
      const t = text(el);
      if (t && !out.includes(t)) out.push(t);
    }
    return out;
  }

  function findButton(modal, re) {
    return modalButtonEls(modal).find((el) => re.test(text(el))) || null;
  }

  function modalUserId(modal) {
    const start = modal.querySelector('button') || modal;
    const p = fiberProps(start, (props) => typeof props.convId === 'string' && /^\d{8,25}$/.test(props.convId));
    return p ? p.convId : null;
  }

  async function closeModal() {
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

  async function closeAllModals() {
    for (let i = 0; i < 4 && allModals().length; i++) await closeModal();
  }

  function srcKey(img) {
    const src = img ? img.getAttribute('src') || '' : '';
    const cut = src.indexOf('?');
    return cut >= 0 ? src.slice(0, cut) : src;
  }

  function memberFromRow(row) {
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
      isFriend: !all.includes('Kết bạn'),
    };
  }

  async function openMemberPanel() {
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

  async function openMemberModal(o) {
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

  async function openThreadViaGroup(groupName, groupId, name, uid) {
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

  // ---------------------------------------------------------------------------------------------
  // Composer and sending

  const ZALO_IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/jxl'];

  function keyEvent(type, key, code, keyCode) {
    const ev = new KeyboardEvent(type, {
      key: key, code: code, keyCode: keyCode, which: keyCode, bubbles: true, cancelable: true,
    });
    if (ev.keyCode !== keyCode) {
      Object.defineProperty(ev, 'keyCode', { get: () => keyCode });
      Object.defineProperty(ev, 'which', { get: () => keyCode });
    }
    return ev;
  }

  function pasteEvent(data) {
    let ev;
    try {
      ev = new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: data });
    } catch (e) {
      ev = new Event('paste', { bubbles: true, cancelable: true });
    }
    if (ev.clipboardData !== data) Object.defineProperty(ev, 'clipboardData', { value: data });
    return ev;
  }

  function setComposerText(composer, value) {
    composer.focus();
    const data = new DataTransfer();
    data.setData('text/plain', value);
    composer.dispatchEvent(pasteEvent(data));
  }

  function clearComposer(composer) {
    composer.focus();
    const line = document.createElement('div');
    line.id = 'input_line_0';
    line.appendChild(document.createElement('br'));
    composer.replaceChildren(line);
    composer.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContentBackward' }));
    composer.dispatchEvent(keyEvent('keydown', 'Backspace', 'Backspace', 8));
    composer.dispatchEvent(keyEvent('keyup', 'Backspace', 'Backspace', 8));
  }

  function pressEnter(composer) {
    for (const type of ['keydown', 'keypress', 'keyup']) {
      composer.dispatchEvent(keyEvent(type, 'Enter', 'Enter', 13));
    }
  }

  function isPrimary(el) {
    const cls = el.getAttribute('class') || '';
    return cls.includes('btn-tertiary-primary') || cls.includes('btn-primary');
  }

  function sendButton() {
    const all = Array.from(document.querySelectorAll('.chat-box-input-button, [title="Gửi"]'))
      .filter((el) => visible(el) && isPrimary(el));
    return all.length ? all[all.length - 1] : null;
  }

  function hasSendButton() {
    return sendButton() !== null;
  }

  function clickSendButton() {
    const btn = sendButton();
    if (!btn) return false;
    for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click']) {
      const Ctor = type.startsWith('pointer') && typeof PointerEvent === 'function' ? PointerEvent : MouseEvent;
      btn.dispatchEvent(new Ctor(type, { bubbles: true, cancelable: true, view: window }));
    }
    return true;
  }

  function msgCount() {
    return document.querySelectorAll('[id^="bb_msg_id_"]').length;
  }

  function previewCount() {
    const n = parseInt(text(document.querySelector('.input-preview-area-header__count')), 10);
    return Number.isFinite(n) ? n : 0;
  }

  function base64ToFile(img) {
    const bin = atob(String(img.b64 || ''));
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const type = img.mime ? String(img.mime) : 'image/png';
    const name = img.name ? String(img.name) : 'photo.png';
    return new File([bytes], name, { type: type });
  }

  async function toZaloFile(img) {
    const file = base64ToFile(img);
    if (ZALO_IMAGE_TYPES.includes(file.type)) return file;
    const bitmap = await createImageBitmap(file);
    const canvas = document.createElement('canvas');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    canvas.getContext('2d').drawImage(bitmap, 0, 0);
    if (bitmap.close) bitmap.close();
    const blob = await new Promise((resolve, reject) => {
      canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('PNG encoding failed'))), 'image/png');
    });
    const base = (img.name ? String(img.name) : 'photo').replace(/\.[^.]*$/, '');
    return new File([blob], base + '.png', { type: 'image/png' });
  }

  async function pasteImages(composer, files) {
    composer.focus();
    const data = new DataTransfer();
    for (const f of files) data.items.add(f);
    composer.dispatchEvent(pasteEvent(data));
    const checks = polls(15000, 300);
    for (let i = 0; i < checks; i++) {
      await sleep(300);
      if (previewCount() >= files.length) return true;
    }
    return previewCount() > 0;
  }

  async function attachImages(composer, images) {
    const files = await Promise.all(images.map(toZaloFile));
    for (let attempt = 0; attempt < 3; attempt++) {
      if (attempt > 0) await sleep(1500);
      await pasteImages(q(COMPOSER) || composer, files);
      const n = previewCount();
      if (n > 0) return n;
    }
    throw new Error('không đính kèm được ảnh (Zalo không nhận ảnh dán vào sau 3 lần thử)');
  }

  async function submitAndWait(composer, n) {
    const before = msgCount();
    let via = 'button';
    if (!clickSendButton()) {
      pressEnter(composer);
      via = 'enter';
    }
    const checks = 12 + 8 * n;
    for (let i = 0; i < checks; i++) {
      await sleep(300);
      if (msgCount() > before) return { sent: true, via: via };
    }
    return { sent: false, via: via };
  }

  async function waitComposerReady() {
    const checks = polls(20000, 300);
    for (let i = 0; i < checks; i++) {
      await sleep(300);
      const c = q(COMPOSER);
      if (c && previewCount() === 0 && c.classList.contains('empty')) break;
    }
    await sleep(1500);
  }

  async function typeText(value) {
    const composer = q(COMPOSER);
    if (!composer) throw new Error('không tìm thấy ô soạn tin (#richInput)');
    setComposerText(composer, value);
    const lines = value.replace(/[\r\n]+$/, '').split(/\r\n|\r|\n/).length;
    const checks = polls(8000, 300);
    for (let i = 0; i < checks; i++) {
      await sleep(300);
      const c = q(COMPOSER);
      if (c && hasSendButton() && !c.classList.contains('empty') && c.children.length >= lines) return c;
    }
    if (hasSendButton()) return q(COMPOSER) || document.querySelector(COMPOSER);
    throw new Error('không nhập được nội dung vào ô soạn tin');
  }

  // A draft the user left, or what a failed earlier attempt put in, must never go out with this
  // message: the composer starts empty, and attachments that clearing cannot remove stop the send.
  async function startEmpty(composer) {
    clearComposer(composer);
    await sleep(300);
    if (previewCount() > 0) {
      throw new Error('ô soạn tin còn ảnh đính kèm cũ, không gửi để tránh gửi nhầm');
    }
    return q(COMPOSER) || composer;
  }

  function given(v) {
    return v !== null && v !== undefined && v !== '';
  }

  async function sendMessage(p) {
    const images = Array.isArray(p.images) ? p.images : [];
    const msg = p.text === null || p.text === undefined ? '' : String(p.text);
    const hasText = msg.trim() !== '';
    if (!hasText && images.length === 0) throw new Error('nội dung trống');

    let opened;
    if (given(p.phone)) {
      opened = await openThreadByPhone(p.phone);
    } else if (given(p.viaGroupId)) {
      opened = await openThreadViaGroup(p.viaGroupName, p.viaGroupId, p.query, p.targetId);
    } else {
      opened = await openThread(p.query, p.targetId, !!p.hidden, p.hiddenPin);
    }

    let composer = q(COMPOSER);
    if (!composer) throw new Error('không tìm thấy ô soạn tin (#richInput)');
    composer = await startEmpty(composer);

    if (p.splitImages === true && hasText && images.length > 0) {
      const count = await attachImages(composer, images);
      const first = await submitAndWait(q(COMPOSER) || composer, images.length);
      if (!first.sent) {
        clearComposer(q(COMPOSER) || composer);
        throw new Error('đã đính kèm ảnh nhưng không thấy tin ảnh mới trong hội thoại (có thể chưa gửi được)');
      }
      await waitComposerReady();
      composer = await typeText(msg);
      const second = await submitAndWait(composer, 0);
      clearComposer(q(COMPOSER) || composer);
      if (!second.sent) {
        // The images did go out: this is reported as a partial delivery and must not be retried.
        throw new Error('đã gửi ảnh nhưng không thấy tin chữ mới trong hội thoại (có thể chưa gửi được)');
      }
      return { opened: opened, sent: true, via: second.via, images: count, split: true };
    }

    let count = 0;
    if (hasText) composer = await typeText(msg);
    if (images.length > 0) count = await attachImages(composer, images);
    const r = await submitAndWait(composer, images.length);
    clearComposer(q(COMPOSER) || composer);
    if (!r.sent) throw new Error('đã soạn xong nhưng không thấy tin mới trong hội thoại (có thể chưa gửi được)');
    return { opened: opened, sent: r.sent, via: r.via, images: count };
  }

  // ---------------------------------------------------------------------------------------------
  // Conversation export

  // Set by cancelTask; the long member and invitation tasks stop at their next check.
  let taskCancelled = false;

  const reactFiber = fiberOf;

  function chatItems() {
    const view = document.querySelector('#messageViewScroll');
    return view ? Array.from(view.querySelectorAll('.chat-item')) : [];
  }

  function msgProps(item) {
    const start = item.querySelector('.chat-message') || item;
    let f = reactFiber(start);
    for (let i = 0; i < 10 && f; i++) {
      const p = f.memoizedProps;
      if (p && typeof p === 'object' && p.data && typeof p.data === 'object' && !Array.isArray(p.data) && p.data.msgId) {
        return p;
      }
      f = f.return;
    }
    return null;
  }

  function numOrNull(v) {
    return v === undefined || v === null || v === '' ? null : Number(v);
  }

  function str(v) {
    return typeof v === 'string' ? v : '';
  }

  function orNull(v) {
    return v === undefined ? null : v;
  }

  function parseParams(body) {
    const p = body.params;
    if (typeof p === 'string') {
      try {
        const v = JSON.parse(p);
        return v && typeof v === 'object' ? v : {};
      } catch (e) {
        return {};
      }
    }
    return p && typeof p === 'object' ? p : {};
  }

  function photoOf(body, idx) {
    const params = parseParams(body);
    return {
      idx: idx,
      url: body.oriUrl || body.normalUrl || body.thumbUrl || null,
      width: numOrNull(params.width),
      height: numOrNull(params.height),
      title: body.title ? String(body.title) : '',
    };
  }

  const ORIGIN_KINDS = [
    [/sticker/, 'sticker', () => '', (b) => ({ id: orNull(b.id), catId: orNull(b.catId) })],
    [/voice/, 'voice', () => '', (b) => ({ href: orNull(b.href), duration: orNull(b.duration) })],
    [/video/, 'video', (b) => str(b.title), (b) => ({ href: orNull(b.href), thumb: orNull(b.thumb) })],
    [/gif/, 'gif', () => '', (b) => ({ href: orNull(b.href) })],
    [/file/, 'file', (b) => str(b.title) || str(b.fileName),
      (b) => ({ href: orNull(b.href), size: orNull(b.totalSize || b.size), ext: orNull(b.fileExt) })],
    [/location/, 'location', (b) => str(b.desc) || str(b.title), (b) => ({ lat: orNull(b.lat), lon: orNull(b.lon) })],
    [/recommended|link|share/, 'link', (b) => [str(b.title), str(b.description)].filter(Boolean).join('\n'),
      (b) => ({ href: orNull(b.href), thumb: orNull(b.thumb) })],
  ];

  function describe(m) {
    const body = m.message;
    const origin = m.originMsgType === undefined || m.originMsgType === null ? '' : String(m.originMsgType);
    const out = { kind: 'text', text: '', images: [], extra: null };
    if (typeof body === 'string') {
      out.text = body;
      return out;
    }
    if (Array.isArray(body)) {
      out.kind = 'album';
      body.forEach((el, i) => {
        if (el && el.message && typeof el.message === 'object') out.images.push(photoOf(el.message, i));
      });
      return out;
    }
    if (!body || typeof body !== 'object') {
      out.kind = origin || 'unknown';
      return out;
    }
    if (origin === 'chat.photo' || m.msgType === 2) {
      out.kind = 'photo';
      out.images = [photoOf(body, 0)];
      out.text = str(body.title) || str(body.description);
      return out;
    }
    for (const [re, kind, textOf, extraOf] of ORIGIN_KINDS) {
      if (re.test(origin)) {
        out.kind = kind;
        out.text = textOf(body);
        out.extra = extraOf(body);
        return out;
      }
    }
    out.kind = origin || 'msg' + m.msgType;
    out.text = [body.title, body.description, body.text, body.content].filter((v) => typeof v === 'string' && v).join('\n');
    out.extra = safe(body, 4);
    return out;
  }

  function firstTime(m) {
    for (const v of [m.sendDttm, m.serverTime, m.localDttm]) {
      const n = numOrNull(v);
      if (n !== null && !Number.isNaN(n) && n !== 0) return n;
    }
    return null;
  }

  function blobSrcs(item) {
    return Array.from(item.querySelectorAll('img.zimg-el'))
      .map((img) => img.getAttribute('src') || '')
      .filter((src) => src.startsWith('blob:'));
  }

  function harvestMessages(convName) {
    const me = ownName();
    const seen = new Set();
    const out = [];
    for (const item of chatItems()) {
      const props = msgProps(item);
      if (!props) continue;
      const m = props.data;
      const msgId = String(m.msgId);
      if (seen.has(msgId)) continue;
      seen.add(msgId);
      const uid = props.user ? props.user.userId : undefined;
      const mine = item.classList.contains('me')
        || (uid !== undefined && uid !== null && uid !== '' && String(uid) === String(m.fromUid));
      const sender = mine
        ? me || 'Tôi'
        : String(props.senderName || m.dName || convName || (m.fromUid === undefined || m.fromUid === null ? '' : m.fromUid));
      const d = describe(m);
      if (d.images.length) {
        const blobs = blobSrcs(item);
        d.images.forEach((img, i) => { img.blob = blobs[i] || null; });
      }
      out.push({
        msgId: msgId,
        cliMsgId: m.cliMsgId ? String(m.cliMsgId) : null,
        ts: firstTime(m),
        fromUid: m.fromUid ? String(m.fromUid) : null,
        sender: sender,
        me: mine,
        kind: d.kind,
        text: d.text,
        images: d.images,
        extra: d.extra,
      });
    }
    return out;
  }

  async function loadHistory(max, progress) {
    const view = document.querySelector('#messageViewScroll');
    const box = view ? view.parentElement : null;
    if (!box) throw new Error('không thấy khung tin nhắn (#messageViewScroll)');
    let count = chatItems().length;
    let stale = 0;
    for (let round = 0; round < 400 && count < max; round++) {
      box.scrollTop = 0;
      box.dispatchEvent(new WheelEvent('wheel', { bubbles: true, deltaY: -400 }));
      let grew = false;
      for (let i = 0; i < 16; i++) {
        await sleep(250);
        const n = chatItems().length;
        if (n > count) {
          count = n;
          grew = true;
          break;
        }
      }
      progress(count);
      if (grew) {
        stale = 0;
      } else if (++stale >= 2) {
        break;
      }
    }
    return count;
  }

  function limitOf(v, fallback) {
    const n = Number(v);
    if (!n || Number.isNaN(n)) return fallback;
    return Math.max(1, Math.floor(n));
  }

  async function exportConversation(p) {
    const query = p.query === null || p.query === undefined ? '' : String(p.query);
    const limit = limitOf(p.maxMessages, 2000);
    const opened = await openThread(query, p.targetId, !!p.hidden, p.hiddenPin);
    await sleep(1200);
    const loaded = await loadHistory(limit, (count) => emit('export-progress', { phase: 'load', count: count }));
    let messages = harvestMessages(query);
    messages.sort((a, b) => (a.ts || 0) - (b.ts || 0));
    if (messages.length > limit) messages = messages.slice(messages.length - limit);
    const view = document.querySelector('#messageViewScroll');
    if (view && view.parentElement) view.parentElement.scrollTop = view.parentElement.scrollHeight;
    return { opened: opened, loaded: loaded, name: query, me: ownName(), messages: messages };
  }

  async function readAddress(url) {
    const res = await fetch(url);
    const blob = await res.blob();
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return { mime: blob.type || 'application/octet-stream', size: blob.size, b64: btoa(bin) };
  }

  async function fetchBlob(p) {
    if (given(p.url)) {
      try {
        return await readAddress(String(p.url));
      } catch (e) {
        // fall back to the message's image below
      }
    }
    const hasMsg = given(p.msgId);
    if (hasMsg) {
      const item = chatItems().find((it) => {
        const props = msgProps(it);
        return props && String(props.data.msgId) === String(p.msgId);
      });
      if (item) {
        item.scrollIntoView({ block: 'center' });
        const idx = Number(p.idx) || 0;
        for (let i = 0; i < 20; i++) {
          await sleep(300);
          const src = blobSrcs(item)[idx];
          if (!src) continue;
          try {
            return await readAddress(src);
          } catch (e) {
            // try again in the next round
          }
        }
      }
    }
    throw new Error('không lấy được ảnh' + (hasMsg ? ' của tin ' + p.msgId : ''));
  }

  // ---------------------------------------------------------------------------------------------
  // Group members

  async function storedGroupIds(groupId) {
    const out = { memberIds: [], friendIds: [], totalMember: null };
    let db = null;
    try {
      const hit = (await listDbs()).find((d) => typeof d.name === 'string' && /^zdb_\d+$/.test(d.name));
      if (!hit) return out;
      db = await openDb(hit.name);
      if (typeof groupId === 'string' && /^g\d+$/.test(groupId)) {
        const rec = await req(db.transaction('group', 'readonly').objectStore('group').get(groupId));
        if (rec && typeof rec === 'object') {
          out.memberIds = Array.isArray(rec.memberIds) ? rec.memberIds.map(String) : [];
          out.totalMember = typeof rec.totalMember === 'number' ? rec.totalMember : null;
        }
      }
      const keys = await req(db.transaction('friend', 'readonly').objectStore('friend').getAllKeys());
      out.friendIds = keys.map(String);
    } catch (e) {
      // what was read so far stands
    } finally {
      if (db) db.close();
    }
    return out;
  }

  function memberCount(label) {
    const m = /(\d[\d.]*)\s*thành viên/iu.exec(label || '');
    if (!m) return null;
    const n = parseInt(m[1].replace(/\./g, ''), 10);
    return n > 0 ? n : null;
  }

  async function groupMembers(p) {
    taskCancelled = false;
    const query = p.query === null || p.query === undefined ? '' : String(p.query);
    const limit = limitOf(p.maxMembers, 5000);
    const withIds = p.withIds === true;
    const opened = await openThread(query, p.targetId, !!p.hidden, p.hiddenPin);
    await sleep(800);
    const ctl = Array.from(document.querySelectorAll('[title]'))
      .find((el) => visible(el) && (el.getAttribute('title') || '').includes('hành viên'));
    if (!ctl) throw new Error('đây không phải nhóm (không thấy nút thành viên)');
    const total = memberCount(ctl.getAttribute('title') || text(ctl));
    if (!(await openMemberPanel())) throw new Error('không mở được danh sách thành viên');
    const restricted = /chỉ trưởng\/phó/iu.test(text(document.querySelector('.chat-box-member')));
    const members = [];
    const progress = (phase) => emit('members-progress', {
      phase: phase, done: members.length, total: Math.min(total === null ? members.length : total, limit),
    });
    const first = memberRows()[0];
    const scroller = first ? scrollerOf(first) : null;
    const keys = new Set();
    const uids = new Set();

    async function readRow(row) {
      const m = memberFromRow(row);
      if (!m.name || keys.has(m.key)) return;
      keys.add(m.key);
      let uid = null;
      if (withIds) {
        (row.querySelector('.chat-box-member__info__name') || row).click();
        let modal = null;
        for (let i = 0; i < 20 && !modal; i++) {
          await sleep(100);
          modal = profileModal();
        }
        if (modal) {
          await sleep(120);
          uid = modalUserId(modal);
          await closeModal();
        }
        if (uid !== null) {
          if (uids.has(uid)) return;
          uids.add(uid);
        }
      }
      members.push({ uid: uid, name: m.name, avatar: m.avatar, role: m.role, me: m.me, isFriend: m.isFriend });
      if (members.length % 5 === 0) progress(withIds ? 'ids' : 'names');
    }

    let last = -1;
    let stale = 0;
    for (let step = 0; step < 2000 && members.length < limit; step++) {
      if (taskCancelled) throw new Error('Đã huỷ');
      for (const row of memberRows()) {
        if (members.length >= limit) break;
        await readRow(row);
      }
      if (!scroller) break;
      scroller.scrollTop += Math.max(200, 0.6 * scroller.clientHeight);
      await sleep(120);
      if (scroller.scrollTop === last) {
        if (++stale >= 3) break;
        await sleep(500);
      } else {
        stale = 0;
      }
      last = scroller.scrollTop;
    }
    if (scroller) scroller.scrollTop = 0;
    await closeModal();
    const stored = await storedGroupIds(p.targetId);
    progress('done');
    return {
      opened: opened,
      groupId: given(p.targetId) ? p.targetId : null,
      name: query,
      me: ownName(),
      total: total !== null ? total : stored.totalMember,
      restricted: restricted,
      members: members,
      memberIds: stored.memberIds,
      friendIds: stored.friendIds,
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Friend invitations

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

  function stripButton(re) {
    const hits = Array.from(document.querySelectorAll('button, [class*="btn"], div, span'))
      .filter((el) => visible(el) && !el.closest('.zl-modal') && re.test(text(el)));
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

  async function addFriend(p) {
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
    }
  }

  async function recallFriendRequest(p) {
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
    }
  }

  async function addFriendByPhone(p) {
    try {
      const opened = await openThreadByPhone(p.phone);
      const matched = opened.matched;
      if (!opened.stranger) return { sent: false, already: 'friend', matched: matched };
      if (stripButton(RECALL_RE)) return { sent: false, already: 'pending', matched: matched };
      const add = stripButton(STRIP_ADD_RE);
      if (!add) return { sent: false, already: 'none', matched: matched };
      add.click();
      await sendInvitation(p.message);
      return { sent: true, matched: matched };
    } finally {
      await closeAllModals();
    }
  }

  async function recallFriendRequestByPhone(p) {
    try {
      const opened = await openThreadByPhone(p.phone);
      if (!opened.stranger) return { recalled: false, state: 'friend' };
      const recall = stripButton(RECALL_RE);
      if (!recall) return { recalled: false, state: stripButton(STRIP_ADD_RE) ? 'not_pending' : 'unknown' };
      await clickAndConfirm(recall, 700);
      return {
        recalled: !stripButton(RECALL_RE),
        state: stripButton(STRIP_ADD_RE) ? 'not_pending' : 'pending',
      };
    } finally {
      await closeAllModals();
    }
  }

  const RECALL_ACTION_RE = /^thu hồi( lời mời)?$/iu;

  function nextRecallAction() {
    return Array.from(document.querySelectorAll('.card-wrapper.sent--friend [class*="btn__action"], button, [class*="btn"]'))
      .find((el) => visible(el) && RECALL_ACTION_RE.test(text(el))) || null;
  }

  // Zalo labels the sent-invitation cards with a status line; it is never a person's name.
  const INVITE_LABEL_RE = /lời mời|kết bạn|thu hồi/iu;

  // The card of one recall action: its nearest ".card-wrapper" when that holds no other action,
  // else its parent.
  function recallRow(action) {
    const card = action.closest('.card-wrapper');
    if (!card) return action.parentElement;
    const others = Array.from(card.querySelectorAll('[class*="btn__action"], button, [class*="btn"]'))
      .filter((el) => el !== action && !el.contains(action) && !action.contains(el) && RECALL_ACTION_RE.test(text(el)));
    return others.length === 0 ? card : action.parentElement;
  }

  // The person an invitation card names: the first name-like element that is not a label, else the
  // card's text lines that are neither the action nor a label.
  function recallName(row, action) {
    for (const sel of ['.card-name .name', '.card-name', '[class*="name"]']) {
      for (const el of row.querySelectorAll(sel)) {
        if (action.contains(el)) continue;
        const name = cleanName(text(el));
        if (name && !INVITE_LABEL_RE.test(name)) return name;
      }
    }
    const lines = [];
    const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const t = n.textContent.trim();
      if (t && !action.contains(n) && !INVITE_LABEL_RE.test(t)) lines.push(t);
    }
    return lines.join(' ').slice(0, 60);
  }

  async function recallAllPending() {
    taskCancelled = false;
    await closeAllModals();
    if (!(await clickTab('Danh bạ'))) throw new Error('không mở được tab Danh bạ');
    if (!(await clickSubmenu(/lời mời kết bạn/iu))) throw new Error('không thấy mục Lời mời kết bạn trong Danh bạ');
    await sleep(800);
    const names = [];
    for (let i = 0; i < 500; i++) {
      if (taskCancelled) throw new Error('Đã huỷ');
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

  async function friendIds() {
    return (await storedGroupIds(null)).friendIds;
  }

  // ---------------------------------------------------------------------------------------------
  // Injected bars, popovers and toast

  function mk(tag, cls, content) {
    const el = document.createElement(tag);
    if (cls) el.className = cls;
    if (content !== undefined && content !== null) el.textContent = String(content);
    return el;
  }

  function button(cls, label, tip, onClick) {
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

  function setQuickReplies(items) {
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

  function placeQuickBar() {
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
  let curThread = { id: null, name: '' };
  let threadInfo = null;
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

  function localTime(d) {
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

  function placeHeadBar() {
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

  function setThreadInfo(info) {
    if (!info || info.id !== curThread.id) return;
    threadInfo = info;
    renderHeadBar();
  }

  function refreshThread() {
    if (curThread.id) emit('thread-open', { id: curThread.id, name: curThread.name });
  }

  // Popovers and toast.

  function closePops() {
    for (const p of document.querySelectorAll('.qx-pop')) p.remove();
  }

  function popover(owner, build) {
    closePops();
    ensureQuickStyle();
    const pop = mk('div', 'qx-pop');
    build(pop);
    document.body.appendChild(pop);
    const r = owner.getBoundingClientRect();
    const h = pop.offsetHeight;
    const w = pop.offsetWidth;
    const below = r.bottom + h + 8 < window.innerHeight;
    pop.style.left = Math.max(8, Math.min(r.left, window.innerWidth - w - 8)) + 'px';
    pop.style.top = (below ? r.bottom + 4 : r.top - h - 4) + 'px';
    return pop;
  }

  document.addEventListener('mousedown', (ev) => {
    const t = ev.target;
    if (t instanceof Element && t.closest('.qx-pop, .qx-pop-owner')) return;
    closePops();
  }, true);

  let toastTimer = null;

  function toast(arg) {
    const a = arg || {};
    ensureQuickStyle();
    let el = document.getElementById('qx-toast');
    if (!el) {
      el = mk('div');
      el.id = 'qx-toast';
      (document.body || document.documentElement).appendChild(el);
    }
    el.textContent = a.text === undefined || a.text === null ? '' : String(a.text);
    el.className = a.ok === false ? 'qx-err' : '';
    el.style.display = 'block';
    if (toastTimer !== null) clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      toastTimer = null;
      el.style.display = 'none';
    }, 4000);
    if (a.clearComposer) {
      const c = q(COMPOSER);
      if (c) clearComposer(c);
    }
    return { ok: true };
  }

  function errorToast(text) {
    toast({ text: text, ok: false });
  }

  function radio(value, label, checked) {
    const wrap = mk('label', 'qx-radio');
    const input = mk('input');
    input.type = 'radio';
    input.name = 'qx-ar';
    input.value = value;
    input.checked = checked;
    wrap.append(input, document.createTextNode(' ' + label));
    return { wrap: wrap, input: input };
  }

  function openAutoReplyPop(owner) {
    if (!threadInfo) return;
    const info = threadInfo;
    const cur = info.autoReply || { mode: 'default' };
    const mode = cur.mode || 'default';
    popover(owner, (pop) => {
      pop.appendChild(mk('div', 'qx-pop-title', 'Tự trả lời cho ' + (curThread.name || 'hội thoại này')));
      const rDefault = radio('default', 'Theo luật chung của tài khoản', mode === 'default');
      const rOn = radio('on', 'Bật: trả lời mọi tin đến của hội thoại này bằng', mode === 'on');
      const select = mk('select', 'qx-select');
      const rules = Array.isArray(info.rules) ? info.rules : [];
      const templates = Array.isArray(info.templates) ? info.templates : [];
      const group = (label, items, prefix, textOf) => {
        if (!items.length) return;
        const g = mk('optgroup');
        g.label = label;
        for (const it of items) {
          const o = mk('option', null, textOf(it));
          o.value = prefix + it.id;
          g.appendChild(o);
        }
        select.appendChild(g);
      };
      group('Luật trả lời', rules, 'rule:', (r) => r.label);
      group('Mẫu tin nhắn', templates, 'tpl:', (t) => t.name);
      if (!rules.length && !templates.length) {
        const o = mk('option', null, 'chưa có luật / mẫu nào');
        o.value = '';
        select.appendChild(o);
      }
      if (mode === 'on' && cur.source && cur.refId) {
        select.value = (cur.source === 'template' ? 'tpl:' : 'rule:') + cur.refId;
      }
      rOn.input.addEventListener('change', () => { if (rOn.input.checked) select.focus(); });
      const rOff = radio('off', 'Tắt: bỏ qua mọi luật cho hội thoại này', mode === 'off');
      const hint = mk('div', 'qx-hint', 'Khi bật, tool trả lời mỗi tin đến (cách nhau ít nhất 90 giây) kể cả khi công tắc chung đang tắt.');
      const row = mk('div', 'qx-pop-row');
      row.append(
        button('qx-btn qx-primary', 'Lưu', '', () => {
          const picked = [rDefault, rOn, rOff].find((r) => r.input.checked);
          const m = picked ? picked.input.value : 'default';
          const v = select.value;
          if (m === 'on' && !v) {
            errorToast('Chưa có luật hay mẫu để chọn (thêm ở tab Trả lời tự động / Cài đặt).');
            return;
          }
          emit('autoreply-set', {
            id: curThread.id,
            name: curThread.name,
            mode: m,
            source: v.startsWith('tpl:') ? 'template' : 'rule',
            refId: v.replace(/^(tpl:|rule:)/, ''),
          });
          closePops();
        }),
        button('qx-btn', 'Đóng', '', () => closePops()));
      pop.append(rDefault.wrap, rOn.wrap, select, rOff.wrap, hint, row);
    });
  }

  function composerText() {
    const c = q(COMPOSER);
    if (!c || c.classList.contains('empty')) return '';
    return (c.innerText || '').replace(/\u00a0/g, ' ').replace(/(\r?\n){3,}/g, '\n\n').trim();
  }

  function fmtWhen(d) {
    return localTime(d) + ' ' + d.toLocaleDateString('vi-VN');
  }

  function pad2(n) {
    return String(n).padStart(2, '0');
  }

  function schedulePresets(now) {
    const at = (days, h, m) => {
      const d = new Date(now.getTime());
      d.setDate(d.getDate() + days);
      d.setHours(h, m, 0, 0);
      return d;
    };
    const late = now.getHours() >= 20;
    return [
      ['15 phút nữa', new Date(now.getTime() + 15 * 60000)],
      ['1 giờ nữa', new Date(now.getTime() + 60 * 60000)],
      ['3 giờ nữa', new Date(now.getTime() + 3 * 3600000)],
      [late ? 'Tối mai 20:00' : 'Tối nay 20:00', at(late ? 1 : 0, 20, 0)],
      ['Sáng mai 08:00', at(1, 8, 0)],
      ['Trưa mai 11:30', at(1, 11, 30)],
    ];
  }

  function openSchedulePop(anchor) {
    const body = composerText();
    if (!body) {
      errorToast('Soạn nội dung trong ô chat trước, rồi bấm Gửi sau.');
      return;
    }
    if (!curThread.id) {
      errorToast('Không xác định được hội thoại đang mở.');
      return;
    }
    const thread = { id: curThread.id, name: curThread.name };
    const schedule = (d) => {
      emit('schedule', { id: thread.id, name: thread.name, text: body, runAt: Math.floor(d.getTime() / 1000) });
      closePops();
    };
    const now = new Date();
    popover(anchor, (pop) => {
      pop.appendChild(mk('div', 'qx-pop-title', 'Gửi sau cho ' + thread.name));
      pop.appendChild(mk('div', 'qx-hint', body.length > 120 ? body.slice(0, 120) + '…' : body));
      const grid = mk('div', 'qx-grid');
      for (const [label, when] of schedulePresets(now)) grid.appendChild(button('qx-btn', label, fmtWhen(when), () => schedule(when)));
      const input = mk('input', 'qx-input');
      input.type = 'datetime-local';
      const d = new Date(now.getTime() + 60 * 60000);
      input.value = `${String(d.getFullYear()).padStart(4, '0')}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
      const row = mk('div', 'qx-pop-row');
      row.append(input, button('qx-btn qx-primary', 'Lên lịch', '', () => {
        const when = new Date(input.value);
        if (!input.value || Number.isNaN(when.getTime())) {
          errorToast('Giờ không hợp lệ');
          return;
        }
        if (when.getTime() < Date.now() + 30000) {
          errorToast('Chọn một thời điểm trong tương lai');
          return;
        }
        schedule(when);
      }));
      pop.append(grid, row, mk('div', 'qx-hint', 'Tin nằm ở tab Lịch gửi; tool tự gửi khi tới giờ (trong giờ gửi an toàn).'));
    });
  }

  async function fillComposer(p) {
    const composer = await typeText(p.text === null || p.text === undefined ? '' : String(p.text));
    composer.focus();
    return { ok: true };
  }

  // debug-only:begin
  // ---------------------------------------------------------------------------------------------
  // Debugging surface (only while window.__QX_DEBUG is true)

  const wsLog = [];
  const netLog = [];

  function pushLog(list, entry) {
    list.push(entry);
    if (list.length > 300) list.splice(0, list.length - 300);
  }

  function installTrafficLogs() {
    const NativeWS = window.WebSocket;
    if (typeof NativeWS === 'function') {
      const Wrapped = function (url, protocols) {
        const ws = protocols === undefined ? new NativeWS(url) : new NativeWS(url, protocols);
        const u = String(url);
        ws.addEventListener('open', () => pushLog(wsLog, { t: Date.now(), dir: 'open', url: u }));
        ws.addEventListener('message', (ev) => {
          const d = ev.data;
          const isText = typeof d === 'string';
          pushLog(wsLog, {
            t: Date.now(), dir: 'in', url: u, type: isText ? 'text' : typeof d,
            size: isText ? d.length : (d && (d.byteLength || d.size)) || 0,
            preview: isText ? d.slice(0, 200) : null,
          });
        });
        const send = ws.send.bind(ws);
        ws.send = (d) => {
          const isText = typeof d === 'string';
          pushLog(wsLog, {
            t: Date.now(), dir: 'out', url: u,
            size: isText ? d.length : (d && (d.byteLength || d.size)) || 0,
            preview: isText ? d.slice(0, 200) : null,
          });
          return send(d);
        };
        return ws;
      };
      Wrapped.prototype = NativeWS.prototype;
      for (const k of ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED']) Wrapped[k] = NativeWS[k];
      window.WebSocket = Wrapped;
    }
    const noQuery = (u) => String(u).split('?')[0];
    const nativeFetch = window.fetch;
    if (typeof nativeFetch === 'function') {
      window.fetch = function (input, init) {
        const url = noQuery(input && input.url ? input.url : input);
        const method = (init && init.method) || (input && input.method) || 'GET';
        return nativeFetch.apply(this, arguments).then((res) => {
          pushLog(netLog, { t: Date.now(), kind: 'fetch', method: method, url: url, status: res.status });
          return res;
        }, (err) => {
          pushLog(netLog, { t: Date.now(), kind: 'fetch', url: url, error: String(err) });
          throw err;
        });
      };
    }
    const nativeOpen = XMLHttpRequest.prototype.open;
    XMLHttpRequest.prototype.open = function (method, url) {
      const xhr = this;
      xhr.addEventListener('loadend', () => {
        pushLog(netLog, { t: Date.now(), kind: 'xhr', method: String(method), url: noQuery(url), status: xhr.status });
      });
      return nativeOpen.apply(this, arguments);
    };
  }

  async function discover() {
    const out = { url: location.href, indexedDb: [], localStorageKeys: [] };
    for (const d of await listDbs()) {
      try {
        const db = await openDb(d.name);
        const stores = [];
        try {
          for (const name of Array.from(db.objectStoreNames)) {
            try {
              const st = db.transaction(name, 'readonly').objectStore(name);
              const count = await req(st.count());
              const sample = [];
              await new Promise((resolve, reject) => {
                const cur = st.openCursor();
                cur.onerror = () => reject(cur.error);
                cur.onsuccess = () => {
                  const c = cur.result;
                  if (!c || sample.length >= 2) return resolve();
                  sample.push({ key: safe(c.key), value: safe(c.value) });
                  c.continue();
                };
              });
              stores.push({ name: name, keyPath: safe(st.keyPath), indexes: Array.from(st.indexNames), count: count, sample: sample });
            } catch (e) {
              stores.push({ name: name, error: String(e) });
            }
          }
        } finally {
          db.close();
        }
        out.indexedDb.push({ name: d.name, version: d.version, stores: stores });
      } catch (e) {
        out.indexedDb.push({ name: d.name, error: String(e) });
      }
    }
    try {
      for (let i = 0; i < localStorage.length; i++) {
        const k = localStorage.key(i);
        out.localStorageKeys.push({ key: k, length: (localStorage.getItem(k) || '').length });
      }
    } catch (e) {
      // storage not readable
    }
    return out;
  }

  async function dump(p) {
    const limit = p.limit === undefined || p.limit === null ? 50 : Number(p.limit);
    const offset = p.offset === undefined || p.offset === null ? 0 : Number(p.offset);
    const db = await openDb(String(p.db));
    try {
      const st = db.transaction(String(p.store), 'readonly').objectStore(String(p.store));
      const count = await req(st.count());
      const rows = [];
      await new Promise((resolve, reject) => {
        let skipped = false;
        const cur = st.openCursor();
        cur.onerror = () => reject(cur.error);
        cur.onsuccess = () => {
          const c = cur.result;
          if (!c || rows.length >= limit) return resolve();
          if (!skipped && offset > 0) {
            skipped = true;
            c.advance(offset);
            return;
          }
          rows.push({ key: safe(c.key), value: safe(c.value) });
          c.continue();
        };
      });
      return { db: p.db, store: p.store, count: count, offset: offset, rows: rows };
    } finally {
      db.close();
    }
  }
  // debug-only:end

  // ---------------------------------------------------------------------------------------------
  // Method table and entry object

  const methods = Object.create(null);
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
    taskCancelled = true;
    if (!p.wait || runningTasks === 0) return true;
    stopping = true;
    try {
      for (let i = 0; i < polls(10000, 50) && runningTasks > 0; i++) await pause(50);
    } finally {
      stopping = false;
    }
    return runningTasks === 0;
  };
  // debug-only:begin
  if (DEBUG) {
    installTrafficLogs();
    methods.discover = () => discover();
    methods.dump = (p) => dump(p);
    methods.wsLog = () => wsLog.map((e) => safe(e));
    methods.netLog = () => netLog.map((e) => safe(e));
    methods.eval = async (p) => safe(await (0, eval)(String(p.code)));
  }
  // debug-only:end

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

  window.__qx = {
    methods: methods,
    setQuickReplies: setQuickReplies,
    setBusy: setBusy,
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
  setInterval(() => {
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
  }, 400);
})();

// Debugging surface: only the debug build carries this module, and it adds its methods only while
// window.__QX_DEBUG is true.

import { methods } from './bridge.js';
import { safe } from './protocol.js';
import { listDbs, openDb, req } from './storage.js';

const DEBUG = !!window.__QX_DEBUG;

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

// Adds the debugging methods to the method table and starts the traffic logs.
export function addDebugging() {
  if (!DEBUG) return;
  installTrafficLogs();
  methods.discover = () => discover();
  methods.dump = (p) => dump(p);
  methods.wsLog = () => wsLog.map((e) => safe(e));
  methods.netLog = () => netLog.map((e) => safe(e));
  methods.eval = async (p) => safe(await (0, eval)(String(p.code)));
}

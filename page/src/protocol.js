// Channel and protocol: calls and events to the core over the shell's command channel, the pauses
// every task takes (and the stops cancelTask asks for), and answers made safe to send as JSON.

function channelInvoke() {
  const internals = window.__TORVANE_INTERNALS__;
  if (internals && typeof internals.invoke === 'function') return internals.invoke;
  const pub = window.__TORVANE__;
  if (pub && pub.core && typeof pub.core.invoke === 'function') return pub.core.invoke;
  return null;
}

export function invoke(cmd, args) {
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

export function emit(kind, payload) {
  invoke('bridge_event', { kind: kind, payload: payload === undefined ? null : payload })
    .catch(() => {});
}

// What cancelTask asks of the running work. `stopping`: every task pauses through sleep, which then
// throws instead of going on. `cancelled`: the long member and invitation tasks stop at their next
// check (each clears it when it starts).
export const tasks = { stopping: false, cancelled: false };

export function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function sleep(ms) {
  if (tasks.stopping) throw new Error('Đã huỷ');
  await pause(ms);
  if (tasks.stopping) throw new Error('Đã huỷ');
}

// Number of checks of a bounded poll: "for up to `limit` ms, every `every` ms".
export function polls(limit, every) {
  return Math.max(1, Math.ceil(limit / every));
}

const MAX_STR = 400;

export function safe(v, depth) {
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
export function errorText(err) {
  const head = String(err);
  const stack = err && typeof err === 'object' && typeof err.stack === 'string' ? err.stack : '';
  if (!stack) return head;
  return stack.startsWith(head) ? stack : head + '\n' + stack;
}

// A parameter the core set: neither missing nor empty.
export function given(v) {
  return v !== null && v !== undefined && v !== '';
}

// A count parameter: `fallback` when it is missing or zero, else its whole part and at least 1.
export function limitOf(v, fallback) {
  const n = Number(v);
  if (!n || Number.isNaN(n)) return fallback;
  return Math.max(1, Math.floor(n));
}

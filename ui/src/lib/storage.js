// The interface's persistent local storage. Every key carries the prefix "torvane:"; a store
// that is missing, refuses or is full reads as empty and drops writes silently.
const PREFIX = 'torvane:';

function store() {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

// The stored text, or null when absent.
export function storageGet(key) {
  try {
    const s = store();
    if (!s) return null;
    const v = s.getItem(PREFIX + key);
    return v === null ? null : v;
  } catch {
    return null;
  }
}

// Stores a text; null or undefined removes the key.
export function storageSet(key, value) {
  try {
    const s = store();
    if (!s) return;
    if (value === null || value === undefined) s.removeItem(PREFIX + key);
    else s.setItem(PREFIX + key, String(value));
  } catch {
    // Quota or a refused store: the value is simply not kept.
  }
}

// The stored text parsed as JSON; absent, empty or unreadable gives `fallback`.
export function storageGetJson(key, fallback) {
  const v = storageGet(key);
  if (v === null || v === '') return fallback;
  try {
    return JSON.parse(v);
  } catch {
    return fallback;
  }
}

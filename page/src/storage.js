// Stored ids: reading Zalo's IndexedDB databases.

export function req(r) {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

export function openDb(name) {
  return new Promise((resolve, reject) => {
    const r = indexedDB.open(name);
    r.onupgradeneeded = () => {};
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

export async function listDbs() {
  if (!window.indexedDB || typeof indexedDB.databases !== 'function') return [];
  const dbs = await indexedDB.databases();
  return (dbs || []).map((d) => ({ name: d.name, version: d.version }));
}

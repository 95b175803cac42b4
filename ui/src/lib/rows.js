// Lists of records that the core sends again and again (every reload brings the whole list).

// Two values decoded from JSON, by content.
function sameValue(a, b) {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  return sameRecord(a, b);
}

function sameRecord(a, b) {
  let fields = 0;
  for (const k in b) {
    if (!sameValue(a[k], b[k])) return false;
    fields += 1;
  }
  for (const k in a) fields -= 1;
  return fields === 0;
}

const isRecord = (r) => r !== null && typeof r === 'object';

// A fresh answer laid over the rows on screen: records that did not change keep their objects, so
// their memoised rows are not drawn again and what was worked out per record stays; an answer
// equal to `prev` gives `prev` itself.
export function keepUnchanged(prev, next, keyOf = (r) => r.id) {
  if (prev.length === 0) return next;
  const byKey = new Map();
  for (const r of prev) if (isRecord(r)) byKey.set(keyOf(r), r);
  let changed = prev.length !== next.length;
  const out = next.map((r, i) => {
    const old = isRecord(r) ? byKey.get(keyOf(r)) : undefined;
    const kept = old !== undefined && sameRecord(old, r) ? old : r;
    if (kept !== prev[i]) changed = true;
    return kept;
  });
  return changed ? out : prev;
}

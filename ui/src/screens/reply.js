// Texts and numbers of the auto-reply tab that hold no state.

export const MATCH_MODE_LABELS = {
  contains: 'Chứa từ khoá',
  starts: 'Bắt đầu bằng',
  exact: 'Đúng nguyên câu',
};

export const SCOPE_LABELS = {
  all: 'Bạn bè và nhóm',
  friend: 'Chỉ bạn bè',
  group: 'Chỉ nhóm',
};

const label = (table, value) => (Object.hasOwn(table, value) ? table[value] : '');
export const matchModeLabel = (v) => label(MATCH_MODE_LABELS, v);
export const scopeLabel = (v) => label(SCOPE_LABELS, v);

const SEPARATORS = /[\n,;]/;

// The keywords of a rule as shown: split at line breaks, commas and semicolons, trimmed, no
// empty pieces.
export function splitKeywords(keywords) {
  return String(keywords ?? '')
    .split(SEPARATORS)
    .map((k) => k.trim())
    .filter((k) => k !== '');
}

// The keywords up to the first separator, trimmed.
export function firstKeyword(keywords) {
  return String(keywords ?? '').split(SEPARATORS)[0].trim();
}

// Minutes shown for a stored cooldown, and the seconds stored for typed minutes.
export const cooldownMinutes = (secs) => Math.round((secs || 0) / 60);
export const cooldownSeconds = (minutes) => Math.max(0, Math.round((Number(minutes) || 0) * 60));

// Replies and failures among the log rows written since `dayStart` (Unix seconds).
export function todayCounts(logRows, dayStart) {
  const today = logRows.filter((r) => r.at >= dayStart);
  const errors = today.filter((r) => r.error).length;
  return { replies: today.length - errors, errors };
}

// Values of the settings tab that hold no state.

// A daily cap as stored: the typed number truncated to a whole number, at least 0; an emptied
// field counts as 0.
export function capValue(typed) {
  const n = Math.trunc(Number(typed));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// A time field's value as "HH:MM", or "" when it holds none.
export function timeValue(typed) {
  const m = /^(\d{2}):(\d{2})/.exec(String(typed ?? ''));
  return m ? `${m[1]}:${m[2]}` : '';
}

// The day's bar of the overview: the share of the cap sent, whole percent, at most 100.
export function overviewBar(sentToday, dailyCap) {
  const percent = Math.min(100, Math.round((sentToday / dailyCap) * 100));
  return { percent, full: percent >= 100 };
}

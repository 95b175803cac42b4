// Dates and wall times. Every day boundary and every wall time is taken at the fixed offset
// UTC+7, never in the machine's time zone; dates are shown as in Vietnam.
const OFFSET_MS = 7 * 3600 * 1000;
const DAY_MS = 86400 * 1000;
const ZONE = 'Asia/Ho_Chi_Minh';
const LOCALE = 'vi-VN';

// Building a formatter costs far more than using one, so each is built once, on first use.
// The date and time one has the fields that `toLocaleString` shows by default.
let dateTimeFormat = null;
let dayMonthFormat = null;

export function formatDateTime(seconds) {
  dateTimeFormat ??= new Intl.DateTimeFormat(LOCALE, {
    timeZone: ZONE,
    hour12: false,
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
    second: 'numeric',
  });
  return dateTimeFormat.format(new Date(seconds * 1000));
}

// "dd/mm" of a moment in Vietnam. Built from the parts so the separator does not depend on the
// locale data that the engine carries.
function dayMonth(seconds) {
  dayMonthFormat ??= new Intl.DateTimeFormat(LOCALE, {
    timeZone: ZONE,
    day: '2-digit',
    month: '2-digit',
  });
  const parts = dayMonthFormat.formatToParts(new Date(seconds * 1000));
  const day = parts.find((p) => p.type === 'day')?.value ?? '';
  const month = parts.find((p) => p.type === 'month')?.value ?? '';
  return `${day}/${month}`;
}

// How long ago `seconds` was, in short Vietnamese; "" for an absent or zero time.
export function relativeTime(seconds, nowMs = Date.now()) {
  if (!seconds) return '';
  const age = Math.max(0, Math.floor(nowMs / 1000) - seconds);
  if (age < 60) return 'vừa xong';
  if (age < 3600) return `${Math.floor(age / 60)} phút`;
  if (age < 86400) return `${Math.floor(age / 3600)} giờ`;
  if (age < 604800) return `${Math.floor(age / 86400)} ngày`;
  return dayMonth(seconds);
}

// Unix seconds of the last midnight at UTC+7.
export function todayStartEpoch(nowMs = Date.now()) {
  const t = nowMs + OFFSET_MS;
  return Math.trunc((t - (t % DAY_MS) - OFFSET_MS) / 1000);
}

// Unix seconds of the wall time `date` ("YYYY-MM-DD") `time` ("HH:MM") at UTC+7; NaN when
// either does not read.
export function wallTimeToEpoch(date, time) {
  const d = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(String(date ?? '').trim());
  const t = /^(\d{1,2}):(\d{1,2})$/.exec(String(time ?? '').trim());
  if (!d || !t) return NaN;
  const ms = Date.UTC(+d[1], +d[2] - 1, +d[3], +t[1], +t[2]);
  return Math.trunc((ms - OFFSET_MS) / 1000);
}

import { wallTimeToEpoch } from '../lib/time.js';

// Pieces of the send composer that hold no state: the calendar of rounds, the targets handed to
// add_jobs and the texts of the plan line.

export const DAY_SECS = 86400;
export const WEEK_SECS = 7 * DAY_SECS;
export const MAX_PLANNED_ROUNDS = 2000;
export const LOCAL_UTC_OFFSET = 25200;

export const WEEKDAY_LABELS = ['CN', 'T2', 'T3', 'T4', 'T5', 'T6', 'T7'];
export const WEEKDAY_ORDER = [1, 2, 3, 4, 5, 6, 0];

export const TEMPLATE_VARIABLES = [
  { token: '{name}', hint: 'tên người nhận / nhóm' },
  { token: '{date}', hint: 'ngày hôm nay (dd/mm/yyyy)' },
  { token: '{time}', hint: 'giờ hiện tại (HH:MM)' },
  { token: '{weekday}', hint: 'thứ trong tuần' },
];

export const SPINTAX_EXAMPLE = '{Chào|Hi|Xin chào}';

export const REPEAT_MODES = [
  { id: 'once', label: 'Không lặp (gửi một lần)' },
  { id: 'count', label: 'Theo số lần' },
  { id: 'daily', label: 'Hằng ngày (1 lần/ngày)' },
  { id: 'weekly', label: 'Hằng tuần (1 lần/tuần)' },
  { id: 'weekdays', label: 'Theo thứ trong tuần (chọn T2…CN)' },
  { id: 'monthly', label: 'Hằng tháng (ngày N)' },
];

export const REPEAT_MODE_LABELS = {
  daily: 'theo ngày',
  weekly: 'theo tuần',
  weekdays: 'theo thứ đã chọn',
  monthly: 'hằng tháng',
};

export const isCalendarMode = (mode) => Object.hasOwn(REPEAT_MODE_LABELS, mode);

// `text` followed by `token`, with one blank between unless `text` is empty or already ends
// with a blank.
export function appendToken(text, token) {
  const t = text ?? '';
  if (t === '' || /\s$/.test(t)) return t + token;
  return `${t} ${token}`;
}

// True when the text holds "{" and later "}" with no brace between them: a placeholder or a group
// of alternatives that a rendered example would change.
export function hasPlaceholder(text) {
  return /\{[^{}]*\}/.test(text ?? '');
}

// Weekday number (0 = Sunday) of the Unix time `t` seen at UTC+7.
export function localWeekday(t) {
  return new Date((t + LOCAL_UTC_OFFSET) * 1000).getUTCDay();
}

const daysInMonth = (year, month) => new Date(Date.UTC(year, month + 1, 0)).getUTCDate();

// Round starts (Unix seconds) of a calendar mode, or null when there is no plan: not a calendar
// mode, or a date or the time is missing. An end before the start gives an empty plan.
export function planRounds({ mode, startDate, endDate, sendTime, weekdays, dayOfMonth }) {
  if (!isCalendarMode(mode) || !startDate || !endDate || !sendTime) return null;
  const first = wallTimeToEpoch(startDate, sendTime);
  const last = wallTimeToEpoch(endDate, sendTime);
  if (Number.isNaN(first) || Number.isNaN(last)) return null;
  const out = [];
  if (last < first) return out;
  if (mode === 'daily' || mode === 'weekly') {
    const step = mode === 'daily' ? DAY_SECS : WEEK_SECS;
    for (let t = first; t <= last && out.length < MAX_PLANNED_ROUNDS; t += step) out.push(t);
    return out;
  }
  if (mode === 'weekdays') {
    const chosen = new Set(weekdays ?? []);
    for (let t = first; t <= last && out.length < MAX_PLANNED_ROUNDS; t += DAY_SECS) {
      if (chosen.has(localWeekday(t))) out.push(t);
    }
    return out;
  }
  // monthly
  const local = new Date((first + LOCAL_UTC_OFFSET) * 1000);
  const hour = local.getUTCHours();
  const minute = local.getUTCMinutes();
  let year = local.getUTCFullYear();
  let month = local.getUTCMonth();
  const wanted = Math.max(1, Number(dayOfMonth) || 1);
  while (out.length < MAX_PLANNED_ROUNDS) {
    const day = Math.min(wanted, daysInMonth(year, month));
    const t = Date.UTC(year, month, day, hour, minute) / 1000 - LOCAL_UTC_OFFSET;
    if (t > last) break;
    if (t >= first) out.push(t);
    month += 1;
    if (month === 12) {
      month = 0;
      year += 1;
    }
  }
  return out;
}

// The plan line's description of a calendar mode.
export function planDescription({ mode, sendTime, weekdays, dayOfMonth }) {
  switch (mode) {
    case 'daily':
      return `Mỗi ngày gửi một lần lúc ${sendTime}, từ ngày bắt đầu đến hết ngày kết thúc.`;
    case 'weekly':
      return `Mỗi tuần gửi một lần lúc ${sendTime} vào đúng thứ của ngày bắt đầu, cho tới ngày kết thúc.`;
    case 'weekdays': {
      const chosen = new Set(weekdays ?? []);
      const days = WEEKDAY_ORDER.filter((d) => chosen.has(d)).map((d) => WEEKDAY_LABELS[d]);
      const list = days.length ? days.join(', ') : '(chưa chọn thứ)';
      return `Gửi lúc ${sendTime} vào ${list} hằng tuần, từ ngày bắt đầu đến hết ngày kết thúc.`;
    }
    case 'monthly':
      return `Mỗi tháng gửi một lần lúc ${sendTime} vào ngày ${dayOfMonth} (tháng ngắn hơn thì lấy ngày cuối tháng), cho tới ngày kết thúc.`;
    default:
      return '';
  }
}

// The sentence after the description: nothing without a plan.
export function countSentence(plan, selectedCount) {
  if (!plan) return '';
  if (plan.length === 0) return ' Chưa tạo ra lượt gửi nào.';
  return ` Sẽ gửi ${plan.length} lượt × ${selectedCount} người nhận = ${plan.length * selectedCount} tin.`;
}

// The recipient record of one entry of the contacts list.
export function jobTarget(entry) {
  if (entry.kind === 'member') {
    return {
      id: entry.id,
      name: entry.name,
      viaGroupId: entry.viaGroupId ?? null,
      viaGroupName: entry.viaGroupName ?? null,
    };
  }
  if (entry.kind === 'phone') return { id: entry.id, name: entry.name, phone: entry.phone ?? null };
  return { id: entry.id, name: entry.name };
}

// What a send goes to: the selected entries of the whole list counted as people and groups, and
// those it leaves out because they are excluded. With split groups on, a selected group is read
// for its members even when excluded, so it counts as a group and is not left out.
export function countRecipients(entries, selected, splitGroups = false) {
  const out = { people: 0, groups: 0, skipped: 0 };
  if (selected.size === 0) return out;
  for (const e of entries) {
    if (!selected.has(e.id)) continue;
    const group = e.kind === 'group';
    if (e.excluded && !(group && splitGroups)) out.skipped += 1;
    else if (group) out.groups += 1;
    else out.people += 1;
  }
  return out;
}

// The selected entries of the whole list split into targets (not excluded, list order) and the
// number left out because they are excluded (as `countRecipients` counts them).
export function selectedTargets(entries, selected, splitGroups = false) {
  const picked = entries.filter((e) => selected.has(e.id));
  return {
    targets: picked.filter((e) => !e.excluded).map(jobTarget),
    skipped: countRecipients(picked, selected, splitGroups).skipped,
  };
}

// "{} người, {} nhóm" of the counted recipients, the zero parts left out ("0 người nhận" when
// both are), then how many excluded entries the send leaves out.
export function recipientLine({ people, groups, skipped }) {
  const parts = [];
  if (people) parts.push(`${people} người`);
  if (groups) parts.push(`${groups} nhóm`);
  const line = parts.length ? parts.join(', ') : '0 người nhận';
  return skipped > 0 ? `${line} (bỏ qua ${skipped} liên hệ loại trừ)` : line;
}

// File name of a path: the part after the last slash or backslash.
export function baseName(path) {
  const s = String(path);
  return s.slice(Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\')) + 1);
}

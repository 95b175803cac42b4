import { relativeTime, todayStartEpoch } from '../lib/time.js';

// Texts and derived values of the friends tab.

export const FRIEND_STATUS_LABELS = [
  ['queued', 'Chờ gửi'],
  ['sent', 'Đã gửi'],
  ['accepted', 'Đã kết bạn'],
  ['recalled', 'Đã thu hồi'],
  ['failed', 'Lỗi'],
  ['skipped', 'Bỏ qua'],
];

export function friendStatusLabel(status) {
  const hit = FRIEND_STATUS_LABELS.find(([s]) => s === status);
  return hit ? hit[1] : String(status ?? '');
}

export function statusCounts(requests) {
  const counts = Object.fromEntries(FRIEND_STATUS_LABELS.map(([s]) => [s, 0]));
  for (const r of requests) counts[r.status] = (counts[r.status] || 0) + 1;
  return counts;
}

export const visibleRequests = (requests, filter) =>
  filter === 'all' ? requests : requests.filter((r) => r.status === filter);

// Requests sent since the last midnight at UTC+7, whatever their status now.
export function sentToday(requests, nowMs = Date.now()) {
  const start = todayStartEpoch(nowMs);
  return requests.filter((r) => r.sentAt !== null && r.sentAt !== undefined && r.sentAt >= start)
    .length;
}

// The `friend_settings` answer split into the settings (edited and sent back on save) and the
// figure the daily cap reads today (null when the answer has none). That figure still counts
// invitations whose rows were requeued or deleted since.
export function splitSettingsAnswer(answer) {
  const { sentToday: figure, ...settings } = answer ?? {};
  return { settings, capFigure: Number.isFinite(figure) ? figure : null };
}

export function sourceLine(requests) {
  if (requests.length === 0) return 'Chưa có ai trong danh sách.';
  const phones = requests.filter((r) => r.phone).length;
  const groups = new Set(requests.filter((r) => !r.phone).map((r) => r.groupId)).size;
  return `Đang có ${requests.length} người trong danh sách: ${requests.length - phones} từ ${groups} nhóm, ${phones} theo số điện thoại.`;
}

// The time cell of a request row.
export function requestTimeText(r, nowMs = Date.now()) {
  switch (r.status) {
    case 'sent':
      return `gửi ${relativeTime(r.sentAt, nowMs)}`;
    case 'recalled':
      return `thu hồi ${relativeTime(r.recalledAt, nowMs)}`;
    case 'accepted':
      return `nhận ${relativeTime(r.updatedAt, nowMs)}`;
    case 'queued':
    case 'failed':
      return `thêm ${relativeTime(r.createdAt, nowMs)}`;
    default:
      return '';
  }
}

export function recallAllToast(r) {
  const recalled = (r && r.recalled) || 0;
  if (recalled <= 0) return 'Zalo không có lời mời nào đang chờ';
  const names = Array.isArray(r.names) ? r.names : [];
  const shown = names.slice(0, 5).join(', ') + (names.length > 5 ? '…' : '');
  return `Đã thu hồi ${recalled} lời mời trên Zalo: ${shown}`;
}

export function memberFileImportToast(r) {
  let s = `Nhóm "${r.groupName ?? ''}": thêm ${r.added} người`;
  if (r.alreadyListed > 0) s += `, ${r.alreadyListed} đã có trong danh sách`;
  if (r.alreadyFriends > 0) s += `, ${r.alreadyFriends} đã là bạn bè`;
  if (r.me > 0) s += ', bỏ qua dòng của chính bạn';
  if (r.invalid > 0) s += `, ${r.invalid} dòng không có ID`;
  return s;
}

export function phoneFileImportToast(r) {
  let s = `Thêm ${r.added} số điện thoại vào hàng chờ`;
  if (r.alreadyListed > 0) s += `, ${r.alreadyListed} số đã có`;
  if (r.invalid > 0) s += `, bỏ ${r.invalid} dòng không phải số hợp lệ`;
  return `${s}. Mỗi lời mời theo số tốn một lượt tìm theo SĐT của Zalo (hạn mức ở Cài đặt → Giờ gửi an toàn).`;
}

// Lower bounds of the number fields; an emptied field counts as 0 and so becomes the bound.
const LOWER = { perDay: 1, gapSecs: 20, recallDays: 1 };

export function clampSetting(field, typed) {
  const n = Number(typed);
  return Math.max(LOWER[field], Number.isFinite(n) ? n : 0);
}

// The draft differs from the saved settings: compared field by field as JSON texts.
export function settingsDirty(draft, saved) {
  if (!draft || !saved) return JSON.stringify(draft) !== JSON.stringify(saved);
  const keys = new Set([...Object.keys(draft), ...Object.keys(saved)]);
  for (const k of keys) if (JSON.stringify(draft[k]) !== JSON.stringify(saved[k])) return true;
  return false;
}

export function bulkProgressText(p) {
  if (p.kind === 'tool') return `Đang thu hồi lời mời do tool gửi: ${p.done}/${p.total}…`;
  return p.note ? String(p.note) : 'Đang thu hồi trên Zalo…';
}

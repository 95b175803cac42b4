import { formatDateTime } from '../lib/time.js';

// Texts of the two export panes. Result summaries are lists of pieces {text, cls}, where `cls`
// is null for plain text, "err" for the error colour and "muted small" for a side note.

// Heading of a pane: the title, then the one target's name or the number of targets.
export function exportHeading(title, unit, targets) {
  if (targets.length === 1) return `${title} "${targets[0].name ?? ''}"`;
  if (targets.length > 1) return `${title} (${targets.length} ${unit}, lần lượt)`;
  return title;
}

// Width of the filled part of the progress bar, in per cent; null when there is no bar.
export function barPercent(done, total) {
  if (!(total > 0)) return null;
  return Math.min(100, Math.round(((done || 0) / total) * 100));
}

// The stored maximum of messages: at least 1, no upper limit (the core caps it).
export function maxMessagesValue(typed) {
  const n = Number(typed);
  return Math.max(1, Number.isFinite(n) ? n : 0);
}

export function conversationPhaseText(p) {
  if (p && p.note) return String(p.note);
  const phase = p ? p.phase : null;
  if (phase === 'images') return `Đang lưu ảnh ${p.done}/${p.total}…`;
  if (phase === 'write') return 'Đang ghi file…';
  return 'Xong';
}

export function membersPhaseText(p) {
  const phase = p ? p.phase : null;
  if (phase === 'done') return 'Đang ghi file…';
  const label = phase === 'ids' ? 'Đang đọc tên và ID' : 'Đang đọc tên';
  return p && p.total > 0 ? `${label} ${p.done}/${p.total} thành viên…` : `${label}…`;
}

export const conversationStartLabel = (n) => (n > 1 ? `Xuất ${n} hội thoại` : 'Xuất hội thoại');
export const membersStartLabel = (n) => (n > 1 ? `Xuất thành viên ${n} nhóm` : 'Xuất thành viên');

export function conversationSummary(exported, total, cancelled) {
  return cancelled ? `Đã dừng sau ${exported} hội thoại` : `Đã xuất ${exported}/${total} hội thoại`;
}

export function membersSummary(exported, total, cancelled) {
  return cancelled ? `Đã dừng sau ${exported} nhóm` : `Đã xuất thành viên ${exported}/${total} nhóm`;
}

const plain = (text) => ({ text, cls: null });

export function conversationResultParts(r) {
  const parts = [plain(` · ${r.messages} tin nhắn`)];
  if (r.images > 0) parts.push(plain(`, ${r.images} ảnh`));
  if (r.failedImages > 0) parts.push({ text: `, ${r.failedImages} ảnh lỗi`, cls: 'err' });
  if (r.firstTs !== null && r.firstTs !== undefined && r.lastTs !== null && r.lastTs !== undefined) {
    const from = formatDateTime(Math.floor(r.firstTs / 1000));
    const to = formatDateTime(Math.floor(r.lastTs / 1000));
    parts.push({ text: ` · từ ${from} đến ${to}`, cls: 'muted small' });
  }
  return parts;
}

export function membersResultParts(r) {
  const parts = [plain(` · ${r.members} thành viên`)];
  if (r.total !== null && r.total !== undefined && r.total > r.members) {
    parts.push(plain(` (nhóm có ${r.total})`));
  }
  if (r.withIds > 0) parts.push(plain(`, ${r.withIds} có ID`));
  if (r.idOnly > 0) parts.push(plain(`, ${r.idOnly} chỉ có ID`));
  if (r.restricted) {
    parts.push({ text: ' · cộng đồng ẩn danh sách với người không quản trị', cls: 'err' });
  }
  return parts;
}

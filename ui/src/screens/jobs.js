import { formatDateTime } from '../lib/time.js';

// Texts and numbers of the jobs tab that hold no state.

export const JOB_MAX_RETRIES = 2;

// State of a campaign: {text, cls}; cls is '' when the state has no colour.
export function batchStateLabel(b) {
  if (b.running > 0) return { text: 'Đang gửi', cls: 'warn' };
  if (b.pending > 0) {
    return { text: b.nextRunAt ? `Chờ · tiếp theo ${formatDateTime(b.nextRunAt)}` : 'Chờ', cls: '' };
  }
  if (b.failed > 0) return { text: `Xong, ${b.failed} lỗi`, cls: 'err' };
  if (b.done > 0) return { text: 'Đã gửi xong', cls: 'ok' };
  return { text: 'Đã huỷ', cls: '' };
}

// Jobs of a campaign that have come to an end, sent or not.
export const batchFinished = (b) => (b.done || 0) + (b.failed || 0) + (b.cancelled || 0);

// Share of finished jobs, whole percent rounded half up; 0 for an empty campaign.
export function batchPercent(b) {
  if (!b.total) return 0;
  return Math.floor((batchFinished(b) * 100) / b.total + 0.5);
}

// Width in percent of one part of a campaign's bar.
export const barWidth = (count, total) => ((count || 0) / Math.max(1, total || 0)) * 100;

// The result column of a job: the error's first line, or what became of it.
export function jobResultText(job) {
  const error = job.error ?? '';
  const first = error.split(/\r?\n|\r/)[0];
  const attempts = job.attempts || 0;
  if (job.status === 'failed') return attempts > 1 ? `Lỗi sau ${attempts} lần thử: ${first}` : first;
  if (job.status === 'done') return 'Đã gửi';
  if (job.status === 'pending' && error && attempts > 0) {
    return `Lỗi lần ${attempts}, sẽ thử lại (tối đa ${JOB_MAX_RETRIES} lần): ${first}`;
  }
  return error;
}

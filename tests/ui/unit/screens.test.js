import { batchPercent, batchStateLabel, barWidth, jobResultText } from '../../../ui/src/screens/jobs.js';
import { cooldownMinutes, cooldownSeconds, firstKeyword, splitKeywords, todayCounts } from '../../../ui/src/screens/reply.js';
import { capValue, overviewBar, timeValue } from '../../../ui/src/screens/settings.js';

const b = (counts) => ({ total: 0, pending: 0, running: 0, done: 0, failed: 0, cancelled: 0, nextRunAt: null, ...counts });

describe('campaigns', () => {
  test.each([
    ['running wins over everything', b({ running: 1, pending: 2, failed: 1 }), 'Đang gửi', 'warn'],
    ['waiting without a next run', b({ pending: 2, failed: 1 }), 'Chờ', ''],
    ['finished with failures', b({ failed: 2, done: 5 }), 'Xong, 2 lỗi', 'err'],
    ['all sent', b({ done: 5 }), 'Đã gửi xong', 'ok'],
    ['all cancelled', b({ cancelled: 3 }), 'Đã huỷ', ''],
    ['empty', b({}), 'Đã huỷ', ''],
  ])('%s', (_name, batch, text, cls) => {
    expect(batchStateLabel(batch)).toEqual({ text, cls });
  });

  test('a waiting campaign names its next run', () => {
    expect(batchStateLabel(b({ pending: 1, nextRunAt: 1717218000 })).text).toMatch(/^Chờ · tiếp theo .*2024/);
  });

  test.each([
    [b({ total: 8, done: 3, failed: 1, cancelled: 1 }), 63], // 62.5 rounds up
    [b({ total: 3, done: 1 }), 33],
    [b({ total: 3, done: 2 }), 67],
    [b({ total: 0 }), 0],
    [b({ total: 200, done: 1 }), 1], // 0.5 rounds up
  ])('percent of %j is %i', (batch, want) => {
    expect(batchPercent(batch)).toBe(want);
  });

  test('bar parts are shares of the total; an empty campaign draws nothing', () => {
    expect(barWidth(3, 8)).toBe(37.5);
    expect(barWidth(0, 0)).toBe(0);
  });
});

describe('job result text', () => {
  const j = (status, error, attempts) => ({ status, error, attempts });
  test.each([
    ['failed after retries', j('failed', 'Hết giờ\nchi tiết', 3), 'Lỗi sau 3 lần thử: Hết giờ'],
    ['failed once', j('failed', 'Hết giờ\nchi tiết', 1), 'Hết giờ'],
    ['failed without an error', j('failed', null, 0), ''],
    ['done', j('done', 'cũ', 1), 'Đã gửi'],
    ['pending after a failure', j('pending', 'Mất mạng\nx', 1), 'Lỗi lần 1, sẽ thử lại (tối đa 2 lần): Mất mạng'],
    ['pending with an error but no attempt', j('pending', 'a\nb', 0), 'a\nb'],
    ['cancelled keeps the whole error', j('cancelled', 'a\nb', 2), 'a\nb'],
    ['running with nothing', j('running', null, 0), ''],
  ])('%s', (_name, job, want) => {
    expect(jobResultText(job)).toBe(want);
  });
});

describe('auto-reply rules', () => {
  test('keywords split at line breaks, commas and semicolons', () => {
    expect(splitKeywords('giá, bảng giá\nship')).toEqual(['giá', 'bảng giá', 'ship']);
    expect(splitKeywords(' a ;; ,\n b ')).toEqual(['a', 'b']);
    expect(splitKeywords(',;\n ')).toEqual([]);
    expect(firstKeyword(' giá , bảng giá\nship')).toBe('giá');
    expect(firstKeyword('ship\ngiá')).toBe('ship');
  });

  test.each([
    [100, 2, 120],
    [90, 2, 120],
    [0, 0, 0],
    [1800, 30, 1800],
  ])('a stored cooldown of %i s opens as %i min and saves as %i s', (secs, minutes, saved) => {
    expect(cooldownMinutes(secs)).toBe(minutes);
    expect(cooldownSeconds(cooldownMinutes(secs))).toBe(saved);
  });

  test('typed minutes: fractions pass, nothing below 0', () => {
    expect(cooldownSeconds(1.5)).toBe(90);
    expect(cooldownSeconds(-3)).toBe(0);
    expect(cooldownSeconds('')).toBe(0);
  });

  test('today counts replies and failures from the day start on', () => {
    const rows = [
      { at: 1000, error: null },
      { at: 999, error: null },
      { at: 1500, error: 'Không gửi được' },
      { at: 2000, error: '' },
    ];
    expect(todayCounts(rows, 1000)).toEqual({ replies: 2, errors: 1 });
  });
});

describe('settings values', () => {
  test.each([
    ['-5', 0],
    ['12.7', 12],
    ['', 0],
    [0, 0],
    [20, 20],
    ['-0.5', 0],
    ['abc', 0],
  ])('cap %j is stored as %i', (typed, want) => {
    expect(capValue(typed)).toBe(want);
  });

  test.each([
    ['22:00', '22:00'],
    ['07:05:00', '07:05'],
    ['', ''],
    [null, ''],
  ])('time %j is sent as %j', (typed, want) => {
    expect(timeValue(typed)).toBe(want);
  });

  test('the day bar is full, in the error colour, at the cap', () => {
    expect(overviewBar(50, 50)).toEqual({ percent: 100, full: true });
    expect(overviewBar(80, 50)).toEqual({ percent: 100, full: true });
    expect(overviewBar(1, 3)).toEqual({ percent: 33, full: false });
  });
});

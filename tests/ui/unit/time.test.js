import {
  formatDateTime,
  relativeTime,
  todayStartEpoch,
  wallTimeToEpoch,
} from '../../../ui/src/lib/time.js';

// These run with TZ=America/New_York (see ui/vitest.config.js): every result must be UTC+7.
const utc = (y, mo, d, h = 0, mi = 0, s = 0) => Date.UTC(y, mo - 1, d, h, mi, s);

test('the machine zone is far from UTC+7 while these run', () => {
  expect(new Date(utc(2025, 1, 15)).getTimezoneOffset()).toBe(300);
});

describe('todayStartEpoch', () => {
  test.each([
    // [now (ms), expected midnight at UTC+7 (s)]
    ['23:30 at UTC+7 is still that day', utc(2025, 3, 10, 16, 30), utc(2025, 3, 9, 17) / 1000],
    ['00:00 at UTC+7 is its own midnight', utc(2025, 3, 9, 17), utc(2025, 3, 9, 17) / 1000],
    ['06:59 at UTC+7 (still the previous UTC day)', utc(2025, 3, 9, 23, 59), utc(2025, 3, 9, 17) / 1000],
    ['07:00 at UTC+7 (UTC midnight)', utc(2025, 3, 10, 0, 0), utc(2025, 3, 9, 17) / 1000],
    ['across a New York DST change', utc(2025, 3, 9, 7, 0), utc(2025, 3, 8, 17) / 1000],
  ])('%s', (_name, now, want) => {
    expect(todayStartEpoch(now)).toBe(want);
  });

  test('with no argument uses the current time', () => {
    const got = todayStartEpoch();
    const now = Date.now() / 1000;
    expect(now - got).toBeGreaterThanOrEqual(0);
    expect(now - got).toBeLessThan(86400);
    expect((got + 7 * 3600) % 86400).toBe(0);
  });
});

describe('wallTimeToEpoch', () => {
  test.each([
    ['2025-03-10', '08:30', utc(2025, 3, 10, 1, 30) / 1000],
    ['2025-03-10', '00:00', utc(2025, 3, 9, 17) / 1000],
    ['2025-01-01', '06:59', utc(2024, 12, 31, 23, 59) / 1000],
    // The New York DST switch morning has no effect.
    ['2025-03-09', '14:05', utc(2025, 3, 9, 7, 5) / 1000],
  ])('%s %s', (date, time, want) => {
    expect(wallTimeToEpoch(date, time)).toBe(want);
  });

  test('text that does not read gives NaN', () => {
    expect(wallTimeToEpoch('', '08:00')).toBeNaN();
    expect(wallTimeToEpoch('2025-03-10', '')).toBeNaN();
  });

  test('round trip with todayStartEpoch', () => {
    const now = utc(2025, 6, 1, 20, 0); // 03:00 on 2 June at UTC+7
    expect(wallTimeToEpoch('2025-06-02', '00:00')).toBe(todayStartEpoch(now));
  });
});

describe('relativeTime', () => {
  const now = utc(2025, 12, 20, 5, 0, 0);
  const s = now / 1000;
  test.each([
    ['absent', null, ''],
    ['zero', 0, ''],
    ['in the future', s + 500, 'vừa xong'],
    ['59 s ago', s - 59, 'vừa xong'],
    ['60 s ago', s - 60, '1 phút'],
    ['59 min 59 s ago', s - 3599, '59 phút'],
    ['1 h ago', s - 3600, '1 giờ'],
    ['23 h 59 min ago', s - 86399, '23 giờ'],
    ['1 day ago', s - 86400, '1 ngày'],
    ['6 days 23 h ago', s - (6 * 86400 + 23 * 3600), '6 ngày'],
  ])('%s', (_name, t, want) => {
    expect(relativeTime(t, now)).toBe(want);
  });

  test('7 days and more give day/month in Vietnam', () => {
    // 2025-12-05 18:30 UTC is already 6 December at UTC+7.
    expect(relativeTime(utc(2025, 12, 5, 18, 30) / 1000, now)).toBe('06/12');
    expect(relativeTime(utc(2025, 12, 13, 5, 0) / 1000, now)).toBe('13/12');
    expect(relativeTime(utc(2024, 5, 4, 12, 0) / 1000, now)).toBe('04/05');
  });
});

test('formatDateTime shows the moment in Vietnam on the 24-hour clock', () => {
  // 2025-03-10 16:30:00 UTC is 23:30 on 10 March at UTC+7 (11:30 am in New York).
  const text = formatDateTime(utc(2025, 3, 10, 16, 30) / 1000);
  expect(text).toContain('23:30');
  expect(text).toMatch(/10\/0?3\/2025/);
  expect(text).not.toMatch(/SA|CH|AM|PM/);
});

test('formatDateTime reads exactly as the locale default form, call after call', () => {
  const moments = [0, utc(2024, 12, 31, 17) / 1000, utc(2025, 6, 1, 3, 0, 9) / 1000, utc(2025, 3, 9, 6, 59, 59) / 1000];
  for (const t of moments) {
    const want = new Date(t * 1000).toLocaleString('vi-VN', { timeZone: 'Asia/Ho_Chi_Minh', hour12: false });
    expect(formatDateTime(t)).toBe(want);
    expect(formatDateTime(t)).toBe(want);
  }
});

import {
  appendToken,
  baseName,
  countSentence,
  hasPlaceholder,
  planDescription,
  planRounds,
  countRecipients,
  recipientLine,
  selectedTargets,
} from '../../../ui/src/screens/compose.js';
import { wallTimeToEpoch } from '../../../ui/src/lib/time.js';

const at = (date, time = '08:00') => wallTimeToEpoch(date, time);
const plan = (mode, startDate, endDate, extra = {}) =>
  planRounds({ mode, startDate, endDate, sendTime: '08:00', weekdays: [1, 3, 5], dayOfMonth: 1, ...extra });

describe('planRounds', () => {
  test.each([
    // 2025-06-02 is a Monday.
    ['daily, Monday to the next Monday', plan('daily', '2025-06-02', '2025-06-09'),
      ['2025-06-02', '2025-06-03', '2025-06-04', '2025-06-05', '2025-06-06', '2025-06-07', '2025-06-08', '2025-06-09']],
    ['weekly over 20 days: days 0, 7 and 14', plan('weekly', '2025-06-02', '2025-06-22'),
      ['2025-06-02', '2025-06-09', '2025-06-16']],
    ['weekdays Mon/Wed/Fri from a Sunday to the Saturday after', plan('weekdays', '2025-06-01', '2025-06-07'),
      ['2025-06-02', '2025-06-04', '2025-06-06']],
    ['monthly on the 31st clamps to short months', plan('monthly', '2025-01-15', '2025-04-15', { dayOfMonth: 31 }),
      ['2025-01-31', '2025-02-28', '2025-03-31']],
    ['monthly in a leap year', plan('monthly', '2024-01-15', '2024-03-01', { dayOfMonth: 31 }),
      ['2024-01-31', '2024-02-29']],
    ['monthly: a start after the day begins next month', plan('monthly', '2025-01-20', '2025-03-31', { dayOfMonth: 10 }),
      ['2025-02-10', '2025-03-10']],
    ['monthly: nothing between 1 and 27 February on the 31st', plan('monthly', '2025-02-01', '2025-02-27', { dayOfMonth: 31 }), []],
    ['an end before the start', plan('daily', '2025-06-09', '2025-06-02'), []],
    ['no weekday chosen', plan('weekdays', '2025-06-01', '2025-06-30', { weekdays: [] }), []],
  ])('%s', (_name, got, days) => {
    expect(got).toEqual(days.map((d) => at(d)));
  });

  test('weekdays are those of UTC+7: 06:00 on Monday there is still Sunday in UTC', () => {
    const got = plan('weekdays', '2025-06-01', '2025-06-07', { sendTime: '06:00', weekdays: [1] });
    expect(got).toEqual([at('2025-06-02', '06:00')]);
    expect(got[0] % 86400).toBe(23 * 3600); // 23:00 UTC the evening before
  });

  test('a long range stops at 2000 rounds', () => {
    const got = plan('daily', '2025-01-01', '2035-01-01');
    expect(got).toHaveLength(2000);
    expect(got[1999] - got[0]).toBe(1999 * 86400);
  });

  test.each([
    ['a mode without a calendar', plan('once', '2025-06-01', '2025-06-07')],
    ['no start date', plan('daily', '', '2025-06-07')],
    ['no end date', plan('daily', '2025-06-01', '')],
    ['no send time', plan('daily', '2025-06-01', '2025-06-07', { sendTime: '' })],
  ])('no plan: %s', (_name, got) => {
    expect(got).toBeNull();
  });
});

describe('plan line', () => {
  test('the count sentence multiplies rounds by the selected ids', () => {
    expect(countSentence(null, 3)).toBe('');
    expect(countSentence([], 3)).toBe(' Chưa tạo ra lượt gửi nào.');
    expect(countSentence(new Array(8).fill(0), 3)).toBe(' Sẽ gửi 8 lượt × 3 người nhận = 24 tin.');
  });

  test('weekdays are listed Monday first, Sunday last', () => {
    const base = { mode: 'weekdays', sendTime: '09:30', dayOfMonth: 1 };
    expect(planDescription({ ...base, weekdays: [0, 5, 1] })).toBe(
      'Gửi lúc 09:30 vào T2, T6, CN hằng tuần, từ ngày bắt đầu đến hết ngày kết thúc.',
    );
    expect(planDescription({ ...base, weekdays: [] })).toBe(
      'Gửi lúc 09:30 vào (chưa chọn thứ) hằng tuần, từ ngày bắt đầu đến hết ngày kết thúc.',
    );
  });
});

describe('text helpers', () => {
  test.each([
    ['', '{name}', '{name}'],
    ['Chào', '{name}', 'Chào {name}'],
    ['Chào ', '{name}', 'Chào {name}'],
    ['Dòng một\n', '{date}', 'Dòng một\n{date}'],
  ])('appendToken(%j, %j)', (text, token, want) => {
    expect(appendToken(text, token)).toBe(want);
  });

  test.each([
    ['Chào {name}', true],
    ['{Chào|Hi} bạn', true],
    ['chỉ mở { ngoặc', false],
    ['} ngược {', false],
    ['{ {name}', true],
    ['', false],
  ])('hasPlaceholder(%j) is %s', (text, want) => {
    expect(hasPlaceholder(text)).toBe(want);
  });

  test('file names after the last slash or backslash', () => {
    expect(baseName('/home/a/ảnh 1.png')).toBe('ảnh 1.png');
    expect(baseName('C:\\x\\y.jpg')).toBe('y.jpg');
    expect(baseName('z.gif')).toBe('z.gif');
  });
});

describe('recipients', () => {
  const entries = [
    { id: 'f1', kind: 'friend', name: 'An', excluded: false, tags: [] },
    { id: 'f2', kind: 'friend', name: 'Dũng', excluded: true, tags: [] },
    { id: 'g1', kind: 'group', name: 'Nhóm X', excluded: true, tags: [] },
    { id: 'g2', kind: 'group', name: 'Nhóm Y', excluded: false, tags: [] },
    { id: 'u9', kind: 'member', name: 'Bình', excluded: false, viaGroupId: 'g1', viaGroupName: 'Nhóm X' },
    { id: 'p:0901234567', kind: 'phone', name: 'Chi', excluded: false, phone: '0901234567' },
  ];

  test('targets keep list order, drop excluded entries and carry the fields of their kind', () => {
    const got = selectedTargets(entries, new Set(['p:0901234567', 'u9', 'g1', 'f1', 'g2']));
    expect(got.skipped).toBe(1);
    expect(got.targets).toEqual([
      { id: 'f1', name: 'An' },
      { id: 'g2', name: 'Nhóm Y' },
      { id: 'u9', name: 'Bình', viaGroupId: 'g1', viaGroupName: 'Nhóm X' },
      { id: 'p:0901234567', name: 'Chi', phone: '0901234567' },
    ]);
  });

  // The heading counts what the send goes to; an excluded group split into its members is sent.
  test.each([
    [[], false, '0 người nhận', 0],
    [['f1', 'u9'], false, '2 người', 0],
    [['f2'], false, '0 người nhận (bỏ qua 1 liên hệ loại trừ)', 1],
    [['g1'], false, '0 người nhận (bỏ qua 1 liên hệ loại trừ)', 1],
    [['g1'], true, '1 nhóm', 0],
    [['f1', 'f2', 'g1', 'g2', 'p:0901234567'], false, '2 người, 1 nhóm (bỏ qua 2 liên hệ loại trừ)', 2],
    [['f1', 'f2', 'g1', 'g2', 'p:0901234567'], true, '2 người, 2 nhóm (bỏ qua 1 liên hệ loại trừ)', 1],
  ])('recipients of %j, split groups %j', (ids, split, line, skipped) => {
    const selected = new Set(ids);
    expect(recipientLine(countRecipients(entries, selected, split))).toBe(line);
    expect(selectedTargets(entries, selected, split).skipped).toBe(skipped);
  });
});

import { nextDialog, toast, useBrowser } from './harness.js';
import { SHOP, calls, contact, emit, failures, release, serve, templateCommands } from '../stand-in.js';

const open = useBrowser();

const imported = (id, kind, name, extra) => contact(id, name, { kind, source: 'csv', ...extra });

const fixture = () => ({
  contacts: [
    contact('f1', 'Anh Tú'),
    contact('f2', 'Chị Lan', { excluded: true }),
    contact('g1', 'Nhóm Bán', { kind: 'group' }),
    contact('g2', 'Nhóm Sỉ', { kind: 'group' }),
  ],
  templates: [
    { id: 't1', accountId: 'a1', name: 'Ảnh', text: 'Xin chào', images: ['/p/a.png'], splitImages: true, createdAt: 1, updatedAt: 1 },
  ],
  members: {
    g1: [{ uid: 'u1', name: 'Một' }, { uid: 'u2', name: 'Hai' }],
    g2: [{ uid: 'u2', name: 'Hai' }, { uid: 'f1', name: 'Anh Tú' }],
  },
});

const commands = {
  list_contacts: (_a, d) => d.contacts,
  refresh_threads: (_a, d) => d.contacts,
  account_overview: () => ({ syncedAt: null }),
  ...templateCommands,
  render_preview: ({ text, name }) => text.replace('{name}', name),
  list_group_members: ({ groupId }, d) => d.members[groupId],
  add_jobs: ({ targets, repeat, roundStarts }) =>
    new Array(targets.length * (roundStarts ? roundStarts.length : repeat)).fill({}),
};

async function openComposer(fixtureExtra = {}) {
  const o = await open({ accounts: [SHOP], ...fixtureExtra });
  const { page } = o;
  await page.locator('.tabs button', { hasText: 'Danh bạ' }).waitFor();
  await serve(page, commands, fixture());
  await page.evaluate((list) => {
    localStorage.setItem('torvane:imported_members:a1', JSON.stringify(list));
  }, [
    imported('u9', 'member', 'Bé Ba', { viaGroupId: 'g1', viaGroupName: 'Nhóm Bán' }),
    imported('p:0901234567', 'phone', 'Số Chín', { phone: '0901234567' }),
  ]);
  await page.locator('.tabs button', { hasText: 'Danh bạ' }).click();
  await page.locator('.list li', { hasText: 'Số Chín' }).waitFor();
  return o;
}

const pick = async (page, ...names) => {
  for (const n of names) {
    await page.locator('.list li').filter({ has: page.locator('.name', { hasText: new RegExp(`^${n}$`) }) }).click();
  }
};
const pane = (page) => page.locator('.compose .compose-body');
const field = (page, label) => pane(page).locator('label', { hasText: label }).locator('input, select');

test('send now: excluded entries skipped, the targets of each kind, the text untouched; cleared after success', async () => {
  const { page, errors } = await openComposer();
  await pick(page, 'Anh Tú', 'Chị Lan', 'Bé Ba', 'Số Chín');
  // The heading counts the three the send goes to and names the excluded one it leaves out.
  expect(await pane(page).locator('h3').innerText()).toBe('Gửi từ "Shop A" tới 3 người (bỏ qua 1 liên hệ loại trừ)');
  const send = pane(page).getByRole('button', { name: 'Gửi ngay' });
  expect(await send.isDisabled()).toBe(true);

  const text = pane(page).locator('textarea');
  await text.fill(' Chào {name');
  expect(await pane(page).getByRole('button', { name: 'Xem trước' }).count()).toBe(0);
  await text.fill(' Chào {name}');
  await pane(page).getByRole('button', { name: 'Xem trước' }).click();
  await pane(page).locator('.preview pre', { hasText: 'Chào Anh Tú' }).waitFor();
  expect((await calls(page, 'render_preview'))[0].args).toEqual({ text: ' Chào {name}', name: 'Anh Tú' });
  await text.press('End');
  await text.type('!');
  expect(await pane(page).locator('.preview').count()).toBe(0);

  await field(page, 'Tên chiến dịch').fill('KM');
  await field(page, 'Cách nhau giữa mỗi người nhận').fill('5');
  await send.click();
  await toast(page, 'Đã tạo 3 lệnh gửi, bỏ qua 1 liên hệ loại trừ');
  expect((await calls(page, 'add_jobs'))[0].args).toEqual({
    accountId: 'a1',
    targets: [
      { id: 'f1', name: 'Anh Tú' },
      { id: 'u9', name: 'Bé Ba', viaGroupId: 'g1', viaGroupName: 'Nhóm Bán' },
      { id: 'p:0901234567', name: 'Số Chín', phone: '0901234567' },
    ],
    text: ' Chào {name}!',
    runAt: null,
    gapSecs: 5,
    images: [],
    repeat: 1,
    repeatEverySecs: 3600,
    roundStarts: null,
    splitImages: false,
    batchName: 'KM',
  });
  expect(await text.inputValue()).toBe('');
  expect(await field(page, 'Tên chiến dịch').inputValue()).toBe('');
  expect(await field(page, 'Cách nhau giữa mỗi người nhận').inputValue()).toBe('5');
  expect(await page.locator('.list li.sel').count()).toBe(0);
  expect(errors).toEqual([]);
});

test('templates, images and the split choice; N rounds from a start time read at UTC+7', async () => {
  const { page } = await openComposer({ dialog: ['/p/a.png', '/home/x/b.jpg'] });
  await pick(page, 'Anh Tú');
  await pane(page).locator('.tpl-row select').selectOption('t1');
  expect(await pane(page).locator('textarea').inputValue()).toBe('Xin chào');
  expect(await pane(page).locator('.img-list .name').allInnerTexts()).toEqual(['a.png']);
  const split = pane(page).locator('label', { hasText: 'Gửi ảnh và chữ thành 2 tin riêng' }).locator('input');
  expect(await split.isChecked()).toBe(true);
  expect(await page.evaluate(() => localStorage.getItem('torvane:splitImages'))).toBe('1');

  await pane(page).getByRole('button', { name: '🖼 Thêm ảnh' }).click();
  await pane(page).getByRole('button', { name: 'Xoá ảnh (2)' }).waitFor();
  expect(await pane(page).locator('.img-list .name').evaluateAll((els) => els.map((e) => [e.textContent, e.title]))).toEqual([
    ['a.png', '/p/a.png'],
    ['b.jpg', '/home/x/b.jpg'],
  ]);

  // The chosen template's name, blanks around it ignored, updates that template.
  let asked = nextDialog(page, ' Ảnh ');
  await pane(page).getByRole('button', { name: 'Lưu mẫu' }).click();
  expect((await asked).defaultValue).toBe('Ảnh');
  await toast(page, 'Đã cập nhật mẫu "Ảnh"');
  expect((await calls(page, 'save_template'))[0].args).toEqual({
    accountId: 'a1', id: 't1', name: ' Ảnh ', text: 'Xin chào', images: ['/p/a.png', '/home/x/b.jpg'], splitImages: true,
  });
  asked = nextDialog(page, 'Khác');
  await pane(page).getByRole('button', { name: 'Lưu mẫu' }).click();
  await toast(page, 'Đã lưu mẫu "Khác"');
  expect((await calls(page, 'save_template'))[1].args.id).toBe(null);

  await field(page, 'Lặp lại').selectOption('count');
  await field(page, 'Số lần lặp lại').fill('3');
  await field(page, 'Cách nhau giữa mỗi lần lặp').fill('90');
  const schedule = pane(page).getByRole('button', { name: 'Lên lịch', exact: true });
  expect(await schedule.isDisabled()).toBe(true);
  await field(page, 'Hẹn giờ bắt đầu').fill('2025-06-02T08:30');
  await schedule.click();
  await toast(page, 'Đã tạo 3 lệnh gửi (3 lần)');
  const args = (await calls(page, 'add_jobs'))[0].args;
  expect(args).toMatchObject({
    targets: [{ id: 'f1', name: 'Anh Tú' }],
    text: 'Xin chào',
    runAt: Date.UTC(2025, 5, 2, 1, 30) / 1000,
    gapSecs: 8,
    images: ['/p/a.png', '/home/x/b.jpg'],
    repeat: 3,
    repeatEverySecs: 5400,
    roundStarts: null,
    splitImages: true,
    batchName: '',
  });
  // Repeat settings stay for the next send.
  expect(await field(page, 'Số lần lặp lại').inputValue()).toBe('3');
});

test('weekdays calendar with groups split into members: progress note, duplicates once, a failed read stops all', async () => {
  const { page } = await openComposer();
  await pick(page, 'Anh Tú', 'Nhóm Bán', 'Nhóm Sỉ');
  await pane(page).locator('textarea').fill('Chào {name}');
  await field(page, 'Lặp lại').selectOption('weekdays');
  await field(page, 'Ngày bắt đầu').fill('2025-06-01');
  await field(page, 'Ngày kết thúc').fill('2025-06-07');
  const line = pane(page).locator('.muted.small').filter({ hasText: 'hằng tuần' });
  expect(await line.innerText()).toBe(
    'Gửi lúc 08:00 vào T2, T4, T6 hằng tuần, từ ngày bắt đầu đến hết ngày kết thúc. Sẽ gửi 3 lượt × 3 người nhận = 9 tin.',
  );
  const boxes = pane(page).locator('.row.wrap input');
  expect(await pane(page).locator('.row.wrap label').allInnerTexts()).toEqual(['T2', 'T3', 'T4', 'T5', 'T6', 'T7', 'CN']);
  for (const i of [0, 2, 4]) await boxes.nth(i).uncheck();
  const go = pane(page).getByRole('button', { name: 'Lên lịch lặp' });
  expect(await line.innerText()).toBe(
    'Gửi lúc 08:00 vào (chưa chọn thứ) hằng tuần, từ ngày bắt đầu đến hết ngày kết thúc. Chưa tạo ra lượt gửi nào.',
  );
  expect(await go.isDisabled()).toBe(true);
  await boxes.nth(0).check();

  await pane(page).locator('label', { hasText: 'Gửi riêng cho từng thành viên' }).locator('input').check();
  await failures(page, { list_group_members: 'Không mở được nhóm' });
  await go.click();
  await toast(page, 'Không mở được nhóm');
  expect(await calls(page, 'add_jobs')).toEqual([]);
  expect(await pane(page).locator('.notice').count()).toBe(0);
  await failures(page, { list_group_members: null });

  await page.evaluate(() => { window.__mock.state.hold.list_group_members = true; });
  await go.click();
  const note = pane(page).locator('.notice');
  await note.filter({ hasText: 'Đang đọc thành viên "Nhóm Bán"…' }).waitFor();
  await emit(page, 'bridge-event', { accountId: 'a9', kind: 'members-progress', payload: { phase: 'scroll', done: 3, total: 10 }, t: 1 });
  await note.filter({ hasText: 'Đang đọc thành viên "Nhóm Bán": 3/10…' }).waitFor();
  await emit(page, 'bridge-event', { accountId: 'a1', kind: 'other', payload: { done: 9, total: 9 }, t: 2 });
  await release(page, 'list_group_members');
  await toast(page, 'Đã tạo 3 lệnh gửi (1 lượt theo thứ đã chọn)');
  expect(await note.count()).toBe(0);
  const args = (await calls(page, 'add_jobs'))[0].args;
  expect(args).toEqual({
    accountId: 'a1',
    targets: [
      { id: 'f1', name: 'Anh Tú' },
      { id: 'u1', name: 'Một', viaGroupId: 'g1', viaGroupName: 'Nhóm Bán' },
      { id: 'u2', name: 'Hai', viaGroupId: 'g1', viaGroupName: 'Nhóm Bán' },
    ],
    text: 'Chào {name}',
    runAt: null,
    gapSecs: 8,
    images: [],
    repeat: 1,
    repeatEverySecs: 0,
    roundStarts: [Date.UTC(2025, 5, 2, 1, 0) / 1000],
    splitImages: false,
    batchName: '',
  });
  expect((await calls(page, 'list_group_members')).slice(-2).map((c) => c.args)).toEqual([
    { accountId: 'a1', groupId: 'g1', groupName: 'Nhóm Bán' },
    { accountId: 'a1', groupId: 'g2', groupName: 'Nhóm Sỉ' },
  ]);
});

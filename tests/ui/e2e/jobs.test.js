import { nextDialog, toast, useBrowser } from './harness.js';
import { SETTINGS, SHOP, calls, data, emit, failures, serve, settingsCommands } from '../stand-in.js';

const open = useBrowser();

const NOW = Math.floor(Date.now() / 1000);
const job = (id, status, extra = {}) => ({
  id,
  accountId: 'a1',
  targetId: `u-${id}`,
  targetName: `Người ${id}`,
  text: `Chào {name} ${id}`,
  runAt: NOW - 600,
  status,
  result: null,
  sentText: null,
  error: null,
  attempts: 0,
  createdAt: NOW - 900,
  images: [],
  splitImages: false,
  batchId: 'b1',
  sentAt: null,
  viaGroupId: null,
  viaGroupName: null,
  phone: null,
  ...extra,
});
const batch = (id, name, counts) => ({
  id,
  accountId: 'a1',
  name,
  createdAt: NOW - 1000,
  total: 0,
  pending: 0,
  running: 0,
  done: 0,
  failed: 0,
  cancelled: 0,
  nextRunAt: null,
  ...counts,
});

const fixture = () => ({
  settings: { ...SETTINGS },
  jobs: [
    job('j1', 'pending', { error: 'Không mở được hội thoại\nchi tiết', attempts: 1, viaGroupName: 'Nhóm X' }),
    job('j2', 'done', { sentText: 'Chào An j2', sentAt: NOW - 100, images: ['/p/a.png'], text: '' }),
    job('j3', 'failed', { error: 'Hết thời gian\nlần 2', attempts: 2, phone: '0901234567', batchId: 'b3' }),
    job('j4', 'running', { batchId: null }),
  ],
  batches: [
    batch('b1', 'Khuyến mãi', { total: 8, done: 3, failed: 1, cancelled: 1, pending: 3 }),
    batch('b2', 'Tết', {}),
    batch('b3', 'Xong', { total: 3, done: 2, failed: 1 }),
  ],
  runAnswer: null,
});

const commands = {
  ...settingsCommands,
  list_jobs: ({ batchId }, d) => d.jobs.filter((j) => batchId === null || j.batchId === batchId),
  list_batches: (_a, d) => d.batches,
  scheduler_info: (_a, d) => ({
    accountId: 'a1',
    paused: d.settings.schedulerPaused,
    quietNow: true,
    quietEnabled: true,
    quietFrom: '22:00',
    quietTo: '07:00',
    dailyCap: 150,
    sentToday: 12,
    capped: false,
    phoneDailyCap: 20,
    phoneSentToday: 0,
    phoneCapped: false,
  }),
  run_jobs_now: ({ ids }, d) => (d.runAnswer === null ? ids.length : d.runAnswer),
  delete_jobs: ({ ids }, d, emit) => {
    const gone = d.jobs.filter((j) => ids.includes(j.id) && j.status !== 'running').map((j) => j.id);
    d.jobs = d.jobs.filter((j) => !gone.includes(j.id));
    emit('jobs-changed', null);
    return gone.length;
  },
  // The account's jobs of that status in every campaign, not only those listed.
  count_jobs: ({ status }) => (status === 'done' ? 4 : 7),
  clear_jobs: () => 4,
  cancel_job: () => {
    throw 'Không tìm thấy lệnh';
  },
  delete_batch: ({ id }, d, emit) => {
    d.batches = d.batches.filter((b) => b.id !== id);
    emit('jobs-changed', null);
    return 1;
  },
  retry_batch: () => 1,
  rename_batch: () => null,
  cancel_batch: () => 3,
};

async function openJobs() {
  const o = await open({ accounts: [SHOP] });
  await o.page.locator('.tabs button', { hasText: 'Lịch gửi' }).waitFor();
  await serve(o.page, commands, fixture());
  await o.page.locator('.tabs button', { hasText: 'Lịch gửi' }).click();
  await o.page.locator('.job-row').nth(3).waitFor();
  return o;
}

const texts = (page, sel) => page.locator(sel).allInnerTexts();

test('campaigns, their states and bars; the job table; a campaign narrows the list', async () => {
  const { page, errors } = await openJobs();
  expect((await calls(page, 'list_jobs'))[0].args).toEqual({ accountId: 'a1', batchId: null, limit: 200 });
  expect((await calls(page, 'list_batches'))[0].args).toEqual({ accountId: 'a1', limit: 100 });

  expect(await page.locator('.batches-head h3').innerText()).toBe('Chiến dịch (3)');
  expect(await page.locator('.batches-head .muted.small').innerText()).toBe('Hôm nay: 12/150');
  expect(await page.locator('.batch-all').innerText()).toContain('Tất cả lệnh');
  expect(await page.locator('.batch-all').innerText()).toContain('4');

  const cards = page.locator('.batch:not(.batch-all)');
  expect(await cards.locator('.batch-state').evaluateAll((els) => els.map((e) => [e.className, e.textContent]))).toEqual([
    ['batch-state', 'Chờ'],
    ['batch-state', 'Đã huỷ'],
    ['batch-state err', 'Xong, 1 lỗi'],
  ]);
  expect(await texts(page, '.batch-meta')).toEqual([
    '3/8 đã gửi · 1 lỗi · 3 chờ · 1 huỷ · 63%',
    '0/0 đã gửi · 0%',
    '2/3 đã gửi · 1 lỗi · 100%',
  ]);
  const widths = (i) =>
    cards.nth(i).locator('.bar > div').evaluateAll((els) => els.map((e) => [e.className, e.style.width]));
  expect(await widths(0)).toEqual([['bar-done', '37.5%'], ['bar-failed', '12.5%'], ['bar-cancelled', '12.5%']]);
  expect(await widths(1)).toEqual([['bar-done', '0%'], ['bar-failed', '0%'], ['bar-cancelled', '0%']]);
  expect(await cards.nth(0).locator('.bar').getAttribute('title')).toBe('5/8');

  // Raw status values, the first line of errors, badges and notes under the name.
  const rows = page.locator('.job-row');
  expect(await rows.evaluateAll((els) => els.map((e) => e.className))).toEqual([
    'st-pending job-row', 'st-done job-row', 'st-failed job-row', 'st-running job-row',
  ]);
  expect(await rows.locator('td:nth-child(5)').allInnerTexts()).toEqual(['pending', 'done', 'failed', 'running']);
  expect(await rows.locator('td:nth-child(6)').allInnerTexts()).toEqual([
    'Lỗi lần 1, sẽ thử lại (tối đa 2 lần): Không mở được hội thoại',
    'Đã gửi',
    'Lỗi sau 2 lần thử: Hết thời gian',
    '',
  ]);
  expect(await rows.nth(1).locator('td:nth-child(4)').innerText()).toBe('🖼1(chỉ ảnh)');
  expect(await rows.nth(0).locator('td:nth-child(3) .muted').innerText()).toBe('qua nhóm Nhóm X');
  expect(await rows.nth(2).locator('td:nth-child(3) .muted').innerText()).toBe('📱 0901234567');
  expect(await rows.nth(0).locator('td:nth-child(7) button').allInnerTexts()).toEqual(['Chạy ngay', 'Huỷ']);
  expect(await rows.nth(2).locator('td:nth-child(7) button').allInnerTexts()).toEqual(['Chạy lại', 'Xoá']);
  expect(await rows.nth(3).locator('td:nth-child(7) button').count()).toBe(0);

  // A click on the row opens its details with the whole error; the buttons' cell does not.
  await rows.nth(2).click();
  const detail = page.locator('.job-detail');
  await detail.waitFor();
  expect(await detail.locator('pre.err').innerText()).toBe('Hết thời gian\nlần 2');
  expect(await detail.innerText()).toContain('Chiến dịch: Xong');
  expect(await detail.innerText()).toContain('Nội dung mẫu');
  await rows.nth(2).locator('td:nth-child(1)').click();
  expect(await page.locator('.job-detail').count()).toBe(1);
  expect(await rows.nth(2).getAttribute('class')).toBe('st-failed job-row sel');

  await cards.nth(0).click();
  await page.locator('.batch.active .batch-actions').waitFor();
  const narrowed = (await calls(page, 'list_jobs')).filter((c) => c.args.batchId === 'b1');
  expect(narrowed[0].args).toEqual({ accountId: 'a1', batchId: 'b1', limit: 5000 });
  await page.locator('.job-row').nth(1).waitFor();
  expect(await page.locator('.job-row').count()).toBe(2);
  expect(await texts(page, '.batch.active .batch-actions button')).toEqual(['Gửi lại 1 lỗi', 'Huỷ 3 chờ', 'Đổi tên', 'Xoá']);
  expect(await page.locator('.jobs > .muted.small').first().innerText()).toBe(
    'Chiến dịch "Khuyến mãi": 3 chờ · 3 xong · 1 lỗi · hiển thị 2/8',
  );
  await cards.nth(0).locator('.batch-name').click();
  await page.locator('.batch-all.active').waitFor();
  expect(errors).toEqual([]);
});

test('pausing reloads by itself; run-now asks before sending again and names the pause', async () => {
  const { page } = await openJobs();
  expect(await page.locator('.notice').innerText()).toBe(
    '🌙 Đang trong khung giờ im lặng (22:00–07:00), tin sẽ gửi khi hết giờ. Đổi ở tab Cài đặt.',
  );
  await page.getByRole('button', { name: '⏸ Tạm dừng gửi' }).click();
  await page.getByRole('button', { name: '▶ Tiếp tục gửi' }).waitFor();
  expect((await calls(page, 'save_account_settings')).map((c) => c.args)).toEqual([
    { accountId: 'a1', settings: { ...SETTINGS, schedulerPaused: true } },
  ]);
  expect(await page.locator('.notice > div').first().innerText()).toBe(
    '⏸ Lịch gửi của "Shop A" đang tạm dừng, tin chưa gửi sẽ chờ.',
  );

  // A running job is ticked but cannot run; the done one makes the question.
  const rows = page.locator('.job-row');
  for (const i of [0, 1, 3]) await rows.nth(i).locator('input.chk').check();
  const run = page.locator('.toolbar button', { hasText: '▶ Chạy ngay đã chọn' });
  expect(await run.innerText()).toBe('▶ Chạy ngay đã chọn (2)');
  let asked = nextDialog(page, null);
  await run.click();
  expect((await asked).message).toBe('Gửi lại 1 tin đã gửi? Người nhận sẽ nhận thêm một lần nữa.');
  expect(await calls(page, 'run_jobs_now')).toEqual([]);
  asked = nextDialog(page, true);
  await run.click();
  await asked;
  await toast(page, 'Đã đưa 2 lệnh lên chạy ngay, nhưng bộ lập lịch đang tạm dừng — bấm "Tiếp tục" để gửi');
  expect((await calls(page, 'run_jobs_now'))[0].args).toEqual({ ids: ['j1', 'j2'] });
  expect(await page.locator('.jobs > .muted.small').first().innerText()).toBe('1 chờ · 1 xong · 1 lỗi · đã chọn 3');

  // A pending row runs without a question; the core taking none of them is said plainly.
  await page.evaluate(() => { window.__mock.state.data.runAnswer = 0; });
  await rows.nth(0).getByRole('button', { name: 'Chạy ngay' }).click();
  await toast(page, 'Không có lệnh nào chạy được (lệnh đang chạy hoặc đã huỷ thì bỏ qua)');
  expect((await calls(page, 'run_jobs_now'))[1].args).toEqual({ ids: ['j1'] });
});

test('deleting: ticked rows, by status, single rows silently, the selected campaign', async () => {
  const { page } = await openJobs();
  const rows = page.locator('.job-row');
  await rows.nth(2).locator('input.chk').check();
  await rows.nth(3).locator('input.chk').check();
  let asked = nextDialog(page, true);
  await page.getByRole('button', { name: 'Xoá đã chọn (2)' }).click();
  expect((await asked).message).toBe('Xoá 2 lệnh đã chọn? (Lệnh đang chạy sẽ được giữ lại.)');
  await toast(page, 'Đã xoá 1 lệnh');
  expect((await calls(page, 'delete_jobs'))[0].args).toEqual({ ids: ['j3', 'j4'] });
  await page.getByRole('button', { name: 'Xoá đã chọn (0)' }).waitFor();
  // The event's reload comes at most a second after the last load.
  await expect.poll(() => page.locator('.job-row').count()).toBe(3);

  // With a campaign selected, clearing by status still names the account, and the question
  // counts every job the command deletes, not the one listed.
  await page.locator('.batch:not(.batch-all)').nth(0).click();
  await page.locator('.batch.active .batch-actions').waitFor();
  asked = nextDialog(page, null);
  await page.getByRole('button', { name: 'Xoá lịch chưa gửi' }).click();
  expect((await asked).message).toBe('Xoá tất cả lệnh chưa gửi (7)?');
  asked = nextDialog(page, true);
  await page.getByRole('button', { name: 'Xoá lịch đã gửi' }).click();
  expect((await asked).message).toBe('Xoá tất cả lệnh đã gửi (4)?');
  await toast(page, 'Đã xoá 4 lệnh');
  expect((await calls(page, 'count_jobs')).map((c) => c.args)).toEqual([
    { accountId: 'a1', status: 'pending' },
    { accountId: 'a1', status: 'done' },
  ]);
  expect((await calls(page, 'clear_jobs')).map((c) => c.args)).toEqual([{ status: 'done', accountId: 'a1' }]);

  // A row's "Huỷ" asks nothing and a failure shows nothing.
  await page.locator('.toast').waitFor({ state: 'detached', timeout: 6000 });
  await page.locator('.job-row').nth(0).getByRole('button', { name: 'Huỷ' }).click();
  await expect.poll(async () => (await calls(page, 'cancel_job')).length).toBe(1);
  await page.waitForTimeout(200);
  expect(await page.locator('.toast').count()).toBe(0);

  // Renaming: an unchanged answer calls nothing, another one goes trimmed.
  asked = nextDialog(page, 'Khuyến mãi');
  await page.locator('.batch-actions').getByRole('button', { name: 'Đổi tên' }).click();
  expect((await asked).defaultValue).toBe('Khuyến mãi');
  asked = nextDialog(page, '  Tết 2026 ');
  await page.locator('.batch-actions').getByRole('button', { name: 'Đổi tên' }).click();
  await asked;
  await expect.poll(async () => (await calls(page, 'rename_batch')).map((c) => c.args)).toEqual([
    { id: 'b1', name: 'Tết 2026' },
  ]);
  asked = nextDialog(page, true);
  await page.getByRole('button', { name: 'Huỷ 3 chờ', exact: true }).click();
  expect((await asked).message).toBe('Huỷ 3 lệnh chưa gửi của chiến dịch "Khuyến mãi"?');
  await toast(page, 'Đã huỷ 3 lệnh');

  asked = nextDialog(page, true);
  await page.locator('.batch.active .batch-actions button.danger').click();
  expect((await asked).message).toBe('Xoá chiến dịch "Khuyến mãi" và toàn bộ 8 lệnh của nó?');
  await page.locator('.batch-all.active').waitFor();
  expect((await calls(page, 'delete_batch'))[0].args).toEqual({ id: 'b1' });
});

test('a vanished campaign is deselected; no campaigns: one column and the empty text; a failed load keeps the lists', async () => {
  const { page } = await openJobs();
  await page.locator('.batch:not(.batch-all)').nth(2).click();
  await page.locator('.batch.active .batch-actions').waitFor();
  expect(await page.locator('.batch.active .batch-actions button.danger').isDisabled()).toBe(false);

  await failures(page, { list_batches: 'db: locked' });
  await page.getByRole('button', { name: 'Làm mới' }).click();
  await toast(page, 'db: locked');
  expect(await page.locator('.batch:not(.batch-all)').count()).toBe(3);
  await failures(page, { list_batches: null });

  await page.evaluate(() => {
    const d = window.__mock.state.data;
    d.batches = d.batches.filter((b) => b.id !== 'b3');
  });
  await emit(page, 'jobs-changed');
  await page.locator('.batch-all.active').waitFor();

  await page.evaluate(() => {
    const d = window.__mock.state.data;
    d.batches = [];
    d.jobs = [];
  });
  await emit(page, 'jobs-changed');
  await page.locator('.jobs-split.single').waitFor();
  expect(await page.locator('.campaigns').count()).toBe(0);
  expect(await page.locator('.jobs tbody td').innerText()).toBe(
    'Chưa có lệnh gửi nào. Vào tab Bạn bè hoặc Nhóm, chọn người nhận, soạn tin rồi Gửi ngay hoặc Lên lịch.',
  );
  expect(await page.getByRole('button', { name: 'Xoá tất cả' }).isDisabled()).toBe(true);
  expect((await data(page)).settings).toEqual(SETTINGS);
});

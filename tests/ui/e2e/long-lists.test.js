// Long lists are drawn windowed: only the rows near the view are in the page. What must hold
// whatever is drawn: selections of rows out of view, "select visible", the search over names
// with accents, the scroll position across reloads, and the pace of the jobs tab's reloads.
import { useBrowser } from './harness.js';
import { SHOP, calls, emit, mutate, serve } from '../stand-in.js';

const open = useBrowser();

const CONTACTS = 3000;
// Runs in the page: stored contacts, two of them last in Vietnamese order, one with accents.
function makeContacts(n) {
  const contacts = [];
  for (let i = 0; i < n; i++) {
    const name = i === n - 3 ? 'Ýến Đức' : i === n - 2 ? 'Yen Duc' : `Khách ${String(i).padStart(5, '0')}`;
    contacts.push({
      accountId: 'a1', id: `u${i}`, kind: 'friend', name, avatar: null, source: 'sync', hidden: false,
      raw: null, pinned: false, unread: 0, lastMsgAt: null, excluded: false, tags: [],
    });
  }
  window.__mock.state.data.contacts = contacts;
}

async function openContacts() {
  const o = await open({ accounts: [SHOP] });
  await o.page.locator('.tabs button').first().waitFor();
  await serve(o.page, {
    list_contacts: (_a, d) => d.contacts,
    refresh_threads: (_a, d) => d.contacts,
    account_overview: () => ({ syncedAt: null }),
    list_templates: () => [],
  });
  await o.page.evaluate(makeContacts, CONTACTS);
  await o.page.locator('.tabs button', { hasText: 'Danh bạ' }).click();
  await o.page.locator('.seg button', { hasText: `Chọn ${CONTACTS} đang hiện` }).waitFor();
  return o;
}

const summary = (page) => page.locator('.list > .muted.small').innerText();
const drawnNames = (page) => page.locator('.list li .name').allInnerTexts();
const scrollList = (page, top) =>
  page.locator('.list ul').evaluate((el, t) => {
    el.scrollTop = t;
  }, top);

describe('contacts', () => {
  test('selections outlive scrolling; "select visible" takes rows that are not drawn', async () => {
    const { page } = await openContacts();
    const first = await drawnNames(page);
    expect(first.length).toBeGreaterThan(5);
    expect(first.length).toBeLessThan(200);

    await page.locator('.list li', { hasText: 'Khách 00001' }).click();
    await scrollList(page, 1e6);
    await page.locator('.list li', { hasText: 'Khách 02990' }).click();
    await scrollList(page, 0);
    await expect.poll(() => page.locator('.list li.sel .name').allInnerTexts()).toEqual(['Khách 00001']);
    expect(await summary(page)).toContain('đã chọn 2 người');

    await page.locator('.seg button', { hasText: `Chọn ${CONTACTS} đang hiện` }).click();
    expect(await summary(page)).toContain(`đã chọn ${CONTACTS} người`);
    await scrollList(page, 60000);
    await expect.poll(async () => (await page.locator('.list li.entry:not(.sel)').count())).toBe(0);
    await page.locator('.seg button', { hasText: `Bỏ chọn ${CONTACTS}` }).click();
    expect(await summary(page)).toContain('đã chọn 0 người nhận');
  });

  test('the search keeps accents and brings rows from deep down; hidden selections stay', async () => {
    const { page } = await openContacts();
    const search = page.getByPlaceholder('🔍 Tìm theo tên…');
    await search.fill('  ýẾN   đỨC');
    await expect.poll(() => drawnNames(page)).toEqual(['Ýến Đức']);
    await search.fill('yen duc');
    await expect.poll(() => drawnNames(page)).toEqual(['Yen Duc']);
    await page.locator('.seg button', { hasText: 'Chọn 1 đang hiện' }).click();
    await search.fill('');
    await page.locator('.seg button', { hasText: `Chọn ${CONTACTS} đang hiện` }).waitFor();
    expect(await summary(page)).toContain('đã chọn 1 người');
    await scrollList(page, 1e6);
    await expect.poll(() => page.locator('.list li.sel .name').allInnerTexts()).toEqual(['Yen Duc']);
  });

  test('a reload keeps the scroll position and the rows in view', async () => {
    const { page } = await openContacts();
    await scrollList(page, 44 * 1500);
    await page.locator('.list li', { hasText: 'Khách 01500' }).waitFor();
    const before = await drawnNames(page);
    await mutate(page, (state) => {
      state.data.contacts[1501].unread = 3;
    });
    await emit(page, 'contacts-changed', { accountId: 'a1', friends: CONTACTS, groups: 0, auto: false });
    await page.locator('.list li', { hasText: 'Khách 01501' }).locator('.unread').waitFor();
    expect(await page.locator('.list ul').evaluate((el) => el.scrollTop)).toBe(44 * 1500);
    expect(await drawnNames(page)).toEqual(before);
  });
});

const JOBS = 1000;
// Runs in the page: one campaign of `n` jobs.
function makeJobs(n) {
  const d = window.__mock.state.data;
  d.jobs = [];
  for (let i = 0; i < n; i++) {
    d.jobs.push({
      id: `j${i}`, accountId: 'a1', targetId: `u${i}`, targetName: `Người ${String(i).padStart(4, '0')}`,
      text: 'Chào', runAt: 1748746800 + i * 60, status: 'pending', result: null, sentText: null,
      error: null, attempts: 0, createdAt: 1748746000, images: [], splitImages: false, batchId: 'b1',
      sentAt: null, viaGroupId: null, viaGroupName: null, phone: null,
    });
  }
  d.batches = [{ id: 'b1', accountId: 'a1', name: 'Lớn', createdAt: 1748746000, total: n, pending: n,
    running: 0, done: 0, failed: 0, cancelled: 0, nextRunAt: null }];
}

async function openCampaign() {
  const o = await open({ accounts: [SHOP] });
  await o.page.locator('.tabs button', { hasText: 'Lịch gửi' }).waitFor();
  await serve(o.page, {
    list_jobs: ({ batchId, limit }, d) => d.jobs.filter((j) => batchId === null || j.batchId === batchId).slice(0, limit),
    list_batches: (_a, d) => d.batches,
    scheduler_info: () => ({ accountId: 'a1', paused: false, quietNow: false, dailyCap: 0, sentToday: 0, capped: false }),
  });
  await o.page.evaluate(makeJobs, JOBS);
  await o.page.locator('.tabs button', { hasText: 'Lịch gửi' }).click();
  await o.page.locator('.batch:not(.batch-all)').click();
  await o.page.locator('.jobs > .muted.small', { hasText: `Chiến dịch "Lớn": ${JOBS} chờ` }).waitFor();
  return o;
}

const scrollJobs = (page, top) =>
  page.locator('.jobs').evaluate((el, t) => {
    el.scrollTop = t;
  }, top);
const row = (page, name) => page.locator('.job-row', { hasText: name });

describe('jobs', () => {
  test('ticks outlive scrolling; "Chọn tất cả" ticks rows that are not drawn', async () => {
    const { page } = await openCampaign();
    expect(await page.locator('.job-row').count()).toBeLessThan(200);
    await row(page, 'Người 0002').locator('input.chk').check();
    await scrollJobs(page, 1e6);
    await row(page, 'Người 0998').locator('input.chk').check();
    await scrollJobs(page, 0);
    await expect.poll(() => row(page, 'Người 0002').locator('input.chk').isChecked()).toBe(true);
    await page.getByRole('button', { name: 'Xoá đã chọn (2)' }).waitFor();

    await page.locator('th input.chk').check();
    await page.getByRole('button', { name: `Xoá đã chọn (${JOBS})` }).waitFor();
    await scrollJobs(page, 20000);
    await expect.poll(() => page.locator('.job-row:not(.sel)').count()).toBe(0);
  });

  test('the keyboard walks on past the rows first drawn', async () => {
    const { page } = await openCampaign();
    await row(page, 'Người 0000').locator('input.chk').focus();
    for (let i = 0; i < 180; i++) await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const tr = document.activeElement.closest('tr.job-row');
      return tr ? tr.textContent : null;
    });
    expect(focused).toMatch(/Người (\d{4})/);
    expect(Number(/Người (\d{4})/.exec(focused)[1])).toBeGreaterThan(50);
  });

  test('a campaign larger than the table reads its own counts and how many rows are shown', async () => {
    const { page } = await openCampaign();
    // 19,996 jobs, the latest run times (listed first) all waiting: the table's 5,000 rows are
    // all "pending", and counting them would read "5000 chờ · 0 xong · 0 lỗi".
    await page.evaluate(() => {
      const d = window.__mock.state.data;
      const counts = { pending: 12998, done: 5998, failed: 1000 };
      const base = d.jobs[0];
      d.jobs = [];
      for (const [status, n] of Object.entries(counts)) {
        for (let i = 0; i < n; i++) d.jobs.push({ ...base, id: `${status}${i}`, status });
      }
      Object.assign(d.batches[0], counts, { total: d.jobs.length });
      window.__mock.emit('jobs-changed', null);
    });
    const summary = page.locator('.jobs > .muted.small').first();
    await expect
      .poll(() => summary.innerText(), { timeout: 15000 })
      .toBe('Chiến dịch "Lớn": 12998 chờ · 5998 xong · 1000 lỗi · hiển thị 5000/19996');
    await row(page, 'Người 0000').first().locator('input.chk').check();
    expect(await summary.innerText()).toBe(
      'Chiến dịch "Lớn": 12998 chờ · 5998 xong · 1000 lỗi · hiển thị 5000/19996 · đã chọn 1',
    );

    // Every row of the campaign listed: nothing to add.
    await page.evaluate(() => {
      const d = window.__mock.state.data;
      d.jobs = d.jobs.slice(0, 3000);
      Object.assign(d.batches[0], { total: 3000, pending: 3000, done: 0, failed: 0 });
      window.__mock.emit('jobs-changed', null);
    });
    await expect.poll(() => summary.innerText(), { timeout: 15000 }).toBe('Chiến dịch "Lớn": 3000 chờ · 0 xong · 0 lỗi · đã chọn 1');
  });

  test('a reload keeps the scroll position and open details; events load at most once a second', async () => {
    const { page } = await openCampaign();
    await scrollJobs(page, 15000);
    // The drawn rows follow the scroll a frame later: pick the target from rows drawn after it.
    const firstDrawn = async () =>
      Number(/Người (\d{4})/.exec(await page.locator('.job-row').first().innerText())?.[1] ?? 0);
    await expect.poll(firstDrawn).toBeGreaterThan(100);
    const name = (await page.locator('.job-row').nth(12).locator('td').nth(2).innerText()).trim();
    await row(page, name).click();
    await page.locator('.job-detail').waitFor();
    const top = await page.locator('.jobs').evaluate((el) => el.scrollTop);

    // A campaign sending: an event every 50 ms for 2.5 s, the target row done near the end.
    const loads = (await calls(page, 'list_jobs')).length;
    await page.evaluate(
      (n) =>
        new Promise((resolve) => {
          let k = 0;
          const timer = setInterval(() => {
            k += 1;
            if (k === 45) window.__mock.state.data.jobs.find((x) => x.targetName === n).status = 'done';
            window.__mock.emit('jobs-changed', null);
            if (k === 50) {
              clearInterval(timer);
              resolve();
            }
          }, 50);
        }),
      name,
    );
    await row(page, name).locator('td', { hasText: 'done' }).waitFor();
    // One load a second at most (and perhaps the 10 s poll), where every event used to load.
    expect((await calls(page, 'list_jobs')).length - loads).toBeLessThanOrEqual(5);

    expect(await page.locator('.jobs').evaluate((el) => el.scrollTop)).toBe(top);
    expect(await page.locator('.job-detail').innerText()).toContain(name);
  });
});

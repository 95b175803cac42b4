import { text, useBrowser, waitForButton } from './harness.js';
import { account, calls, emit, failures, hold, mutate, release, twoAccounts } from '../stand-in.js';
import { buildSettings } from '../../../ui/build-settings.js';

const open = useBrowser();

describe('top bar', () => {
  test('status pill follows the 5 s poll of the selected account', async () => {
    const { page } = await open(
      { accounts: [account('a1', 'Shop A', 'logged_in'), account('a2', 'B', 'new')] },
      { clock: true },
    );
    const pill = page.locator('.topbar .status').first();
    await pill.filter({ hasText: 'Zalo chưa chạy (phiên đã lưu, tự mở khi cần)' }).waitFor();
    expect(await pill.getAttribute('class')).toBe('status warn');
    const before = (await calls(page, 'zalo_status')).length;

    const steps = [
      [{ windowOpen: true, loggedIn: false, host: 'id.zalo.me', url: 'https://id.zalo.me/' }, 'status warn', 'Zalo đang chờ quét QR (tab Zalo)'],
      [{ windowOpen: true, loggedIn: false, host: 'chat.zalo.me' }, 'status warn', 'Zalo đang tải…'],
      [{ windowOpen: true, loggedIn: true, host: 'chat.zalo.me' }, 'status ok', 'Đang kết nối'],
    ];
    for (const [status, cls, label] of steps) {
      await mutate(page, (s, st) => { s.statuses.a1 = st; }, status);
      await page.clock.runFor(5000);
      await pill.filter({ hasText: label }).waitFor();
      expect(await pill.getAttribute('class')).toBe(cls);
    }
    const polls = (await calls(page, 'zalo_status')).map((c) => c.args);
    expect(polls).toEqual(Array(before + 3).fill({ accountId: 'a1' }));

    // Another account: polled at once, its own stored state shown meanwhile.
    await page.locator('.acct-item').nth(1).click();
    await pill.filter({ hasText: 'Chưa đăng nhập' }).waitFor();
    expect(await pill.getAttribute('class')).toBe('status off');
    expect((await calls(page, 'zalo_status')).at(-1).args).toEqual({ accountId: 'a2' });
  });

  test('the pill keeps the last answer while the next poll is under way', async () => {
    const { page } = await open(
      {
        accounts: [account('a1', 'Shop A', 'logged_in')],
        statuses: { a1: { windowOpen: true, loggedIn: true, host: 'chat.zalo.me' } },
      },
      { clock: true },
    );
    const pill = page.locator('.topbar .status').first();
    await pill.filter({ hasText: 'Đang kết nối' }).waitFor();
    // Every state the pill passes through, however briefly.
    await page.evaluate(() => {
      const el = document.querySelector('.topbar .status');
      window.__pills = [];
      new MutationObserver(() => window.__pills.push(`${el.className}|${el.textContent}`)).observe(el, {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      });
    });
    const seen = () => page.evaluate(() => window.__pills);

    // Polls whose answers are held, then answered with the same state: nothing changes.
    await hold(page, 'zalo_status');
    await page.clock.runFor(5000);
    await page.clock.runFor(5000);
    await page.waitForFunction(() => window.__mock.state.held.length === 2);
    expect(await pill.textContent()).toBe('Đang kết nối');
    await release(page, 'zalo_status');
    await page.waitForTimeout(100);
    expect(await seen()).toEqual([]);

    // A new state replaces the old one in one step; a failed poll falls back to the stored state.
    await mutate(page, (s) => { s.statuses.a1 = { windowOpen: false, loggedIn: false }; });
    await page.clock.runFor(5000);
    await pill.filter({ hasText: 'Zalo chưa chạy (phiên đã lưu, tự mở khi cần)' }).waitFor();
    await mutate(page, (s) => { s.statuses.a1 = { windowOpen: true, loggedIn: false, host: 'chat.zalo.me' }; });
    await page.clock.runFor(5000);
    await pill.filter({ hasText: 'Zalo đang tải…' }).waitFor();
    await failures(page, { zalo_status: 'lỗi' });
    await page.clock.runFor(5000);
    await pill.filter({ hasText: 'Zalo chưa chạy (phiên đã lưu, tự mở khi cần)' }).waitFor();
    expect(await seen()).toEqual([
      'status warn|Zalo chưa chạy (phiên đã lưu, tự mở khi cần)',
      'status warn|Zalo đang tải…',
      'status warn|Zalo chưa chạy (phiên đã lưu, tự mở khi cần)',
    ]);
  });

  test('a late status answer of the account left never shows for the new one', async () => {
    const { page } = await open({
      accounts: [account('a1', 'Shop A', 'logged_in'), account('a2', 'B', 'new')],
      statuses: { a1: { windowOpen: true, loggedIn: true } },
      hold: { zalo_status: true },
    });
    await page.locator('.acct-item').nth(1).click();
    await page.waitForFunction(() => window.__mock.state.held.length === 2);
    await release(page, 'zalo_status');
    await page.waitForTimeout(100);
    expect(await text(page, '.topbar .status')).toBe('Chưa đăng nhập');
  });

  test('busy notes: only the selected account\'s; empty note gets the default text', async () => {
    const { page } = await open({ accounts: twoAccounts() });
    await page.locator('.topbar').waitFor();
    await emit(page, 'window-busy', { accountId: 'a2', busy: true, note: 'Đang kết bạn tự động' });
    await emit(page, 'window-busy', { accountId: 'a1', busy: true, note: '' });
    const busy = page.locator('.topbar .status.warn', { hasText: '⏳' });
    await busy.waitFor();
    expect(await busy.innerText()).toBe('⏳ Đang thao tác trong Zalo');
    await page.locator('.acct-item').nth(1).click();
    await page.locator('.topbar .status.warn', { hasText: '⏳ Đang kết bạn tự động' }).waitFor();
    await emit(page, 'window-busy', { accountId: 'a2', busy: false, note: '' });
    await busy.waitFor({ state: 'detached' });
  });

  test('sync: only when logged in; disabled while it runs; counts friends and groups', async () => {
    const contacts = [
      { id: '1', kind: 'friend' }, { id: '2', kind: 'friend' }, { id: '3', kind: 'group' }, { id: '4', kind: 'other' },
    ];
    const { page } = await open({ accounts: twoAccounts(), contacts, delay: { sync_contacts: 2000 } });
    const sync = page.locator('.topbar button.primary');
    await sync.filter({ hasText: '⟳ Đồng bộ từ Zalo' }).click();
    await waitForButton(sync, 'Đang đồng bộ…', true);
    await page.locator('.toast', { hasText: 'Đồng bộ xong: 2 bạn bè, 1 nhóm' }).waitFor();
    await waitForButton(sync, '⟳ Đồng bộ từ Zalo', false);
    expect((await calls(page, 'sync_contacts')).map((c) => c.args)).toEqual([{ accountId: 'a1' }]);

    await page.locator('.acct-item').nth(1).click();
    await page.locator('.acct-title', { hasText: 'Cá nhân' }).waitFor();
    expect(await page.locator('.topbar button.primary').count()).toBe(0);
  });

  test('contacts-changed with auto toasts the numbers', async () => {
    const { page } = await open({ accounts: twoAccounts() });
    await page.locator('.topbar').waitFor();
    await emit(page, 'contacts-changed', { accountId: 'a1', friends: 12, groups: 3, auto: false });
    await page.waitForTimeout(50);
    expect(await page.locator('.toast').count()).toBe(0);
    await emit(page, 'contacts-changed', { accountId: 'a1', friends: 12, groups: 3, auto: true });
    await page.locator('.toast', { hasText: 'Đã tự đồng bộ tài khoản mới: 12 bạn bè, 3 nhóm' }).waitFor();
  });
});

describe('tabs', () => {
  test('locks follow the stored status; the chosen tab comes back after a new login', async () => {
    const { page } = await open({ accounts: [account('a1', 'Shop A', 'logged_in')] });
    const tabs = page.locator('.tabs button');
    await tabs.nth(5).waitFor();
    expect(await tabs.allInnerTexts()).toEqual(['Zalo', 'Danh bạ', 'Lịch gửi', 'Kết bạn', 'Trả lời tự động', 'Cài đặt']);
    await tabs.filter({ hasText: 'Kết bạn' }).click();
    expect(await text(page, '.tabs button.active')).toBe('Kết bạn');

    await mutate(page, (s) => { s.accounts[0].status = 'logged_out'; });
    await emit(page, 'accounts-changed');
    await tabs.filter({ hasText: 'Kết bạn 🔒' }).waitFor();
    expect(await tabs.allInnerTexts()).toEqual(['Zalo', 'Danh bạ 🔒', 'Lịch gửi 🔒', 'Kết bạn 🔒', 'Trả lời tự động 🔒', 'Cài đặt']);
    expect(await text(page, '.tabs button.active')).toBe('Zalo');
    const locked = await tabs.evaluateAll((els) => els.map((e) => [e.disabled, e.title]));
    expect(locked).toEqual([
      [false, ''],
      ...Array(4).fill([true, 'Đăng nhập tài khoản này trước khi dùng']),
      [false, ''],
    ]);
    await tabs.nth(3).click({ force: true });
    expect(await text(page, '.tabs button.active')).toBe('Zalo');

    await mutate(page, (s) => { s.accounts[0].status = 'logged_in'; });
    await emit(page, 'accounts-changed');
    await page.locator('.tabs button.active', { hasText: 'Kết bạn' }).waitFor();
  });

  test('settings is open to an account that is not logged in', async () => {
    const { page } = await open({ accounts: [account('a1', 'Mới', 'new')] });
    await page.locator('.tabs button', { hasText: 'Cài đặt' }).click();
    expect(await text(page, '.tabs button.active')).toBe('Cài đặt');
  });
});

describe('toast', () => {
  test('each toast clears 4 s after it appeared, whatever shows then', async () => {
    const { page } = await open({ accounts: twoAccounts(), fail: { shell_open_url: 'Địa chỉ không được phép' } }, { clock: true });
    await page.locator('.side-link').first().waitFor();
    await page.locator('.side-link').nth(0).click();
    await page.locator('.toast', { hasText: 'Địa chỉ không được phép' }).waitFor();
    await page.clock.runFor(3000);
    await mutate(page, (s) => { s.fail.shell_open_url = 'Lần hai'; });
    await page.locator('.side-link').nth(1).click();
    await page.locator('.toast', { hasText: 'Lần hai' }).waitFor();
    await page.clock.runFor(900);
    expect(await text(page, '.toast')).toBe('Lần hai');
    await page.clock.runFor(200);
    await page.locator('.toast').waitFor({ state: 'detached' });
  });
});

describe('sidebar extras', () => {
  test('support links open their addresses', async () => {
    const { page } = await open({ accounts: twoAccounts() });
    const links = page.locator('.side-link');
    await links.nth(3).waitFor();
    const parts = await links.evaluateAll((els) => els.map((e) => [...e.children].map((c) => c.textContent)));
    expect(parts).toEqual([
      ['🌐', 'Trang chủ', '↗'],
      ['💬', 'Nhóm Zalo', '↗'],
      ['📘', 'Fanpage', '↗'],
      ['👥', 'Nhóm Facebook', '↗'],
    ]);
    const titles = await links.evaluateAll((els) => els.map((e) => e.title));
    for (let i = 0; i < 4; i++) await links.nth(i).click();
    const urls = (await calls(page, 'shell_open_url')).map((c) => c.args.url);
    expect(urls).toHaveLength(4);
    expect(titles).toEqual([urls[0], 'Nhóm Zalo hỗ trợ', 'Fanpage Facebook', 'Nhóm Facebook hỗ trợ']);
    expect(urls[1]).toMatch(/^https:\/\/zalo\.me\/g\//);
    // The addresses of the build's settings, in the sidebar's order.
    expect(urls).toEqual(buildSettings({}).supportLinks);
  });

  test('update badge: shown after update-available; progress; a failed install makes it usable again', async () => {
    const { page } = await open({ accounts: twoAccounts(), hold: { install_update: true }, fail: { install_update: 'cài bản mới: hỏng mạng' } });
    await page.locator('.sidebar').waitFor();
    expect(await page.locator('.side-badge').count()).toBe(0);
    await emit(page, 'update-available', { version: '0.6.0', current: '0.5.1', notes: null, date: null });
    const badge = page.locator('.side-badge.update');
    await badge.filter({ hasText: '⬆ Có bản 0.6.0, bấm để cập nhật' }).waitFor();
    expect(await badge.getAttribute('title')).toBe('Đang dùng bản 0.5.1');
    await emit(page, 'update-available', { version: '0.6.1', current: '0.5.1', notes: 'Sửa lỗi', date: null });
    await badge.filter({ hasText: '0.6.1' }).waitFor();
    expect(await badge.getAttribute('title')).toBe('Sửa lỗi');

    await badge.click();
    await waitForButton(badge, 'Đang cài bản mới…', true);
    await emit(page, 'update-progress', { downloaded: 512, total: 1024 });
    await waitForButton(badge, 'Đang tải bản mới… 50%', true);
    await release(page, 'install_update');
    await page.locator('.toast', { hasText: 'cài bản mới: hỏng mạng' }).waitFor();
    await waitForButton(badge, '⬆ Có bản 0.6.1, bấm để cập nhật', false);
    expect(await calls(page, 'install_update')).toHaveLength(1);
  });
});

describe('export asked for by a Zalo page', () => {
  const ev = { accountId: 'a1', targetId: 'g1', name: 'Nhóm <b>A</b>' };

  test('no stored folder and a cancelled dialog: nothing happens', async () => {
    const { page } = await open({ accounts: twoAccounts(), dialog: null });
    await page.locator('.sidebar').waitFor();
    await emit(page, 'zalo-export', ev);
    await page.waitForTimeout(150);
    expect((await calls(page)).map((c) => c.cmd).filter((c) => !['shell_listen', 'zalo_status', 'list_accounts', 'shell_app_version', 'set_zalo_viewport'].includes(c))).toEqual(['shell_open_dialog']);
    expect(await page.locator('.toast').count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('torvane:export_dir'))).toBeNull();
  });

  test('a chosen folder is kept; success is told here and inside the page', async () => {
    const { page } = await open({
      accounts: twoAccounts(),
      dialog: '/home/u/Xuất',
      exportResult: { dir: '/home/u/Xuất/Nhom_2025-06-01_1000', html: 'x', messages: 42, images: 3, failedImages: 0, firstTs: null, lastTs: null },
      hold: { export_conversation: true },
    });
    await page.locator('.sidebar').waitFor();
    await emit(page, 'zalo-export', ev);
    await page.locator('.toast', { hasText: 'Đang xuất hội thoại Nhóm <b>A</b>…' }).waitFor();
    await release(page, 'export_conversation');
    await page.locator('.toast', { hasText: 'Đã xuất Nhóm <b>A</b>: /home/u/Xuất/Nhom_2025-06-01_1000' }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem('torvane:export_dir'))).toBe('/home/u/Xuất');
    expect((await calls(page, 'export_conversation')).map((c) => c.args)).toEqual([
      { accountId: 'a1', targetId: 'g1', targetName: 'Nhóm <b>A</b>', outDir: '/home/u/Xuất', maxMessages: 2000, withImages: true },
    ]);
    await page.waitForFunction(() => window.__mock.state.calls.some((c) => c.cmd === 'zalo_call'));
    expect((await calls(page, 'zalo_call')).map((c) => c.args)).toEqual([
      { accountId: 'a1', method: 'toast', params: { text: 'Đã xuất 42 tin nhắn vào /home/u/Xuất/Nhom_2025-06-01_1000', ok: true }, timeoutMs: null },
    ]);

    // Next time the stored folder is used without asking.
    await emit(page, 'zalo-export', ev);
    await page.waitForFunction(() => window.__mock.state.calls.filter((c) => c.cmd === 'export_conversation').length === 2);
    expect(await calls(page, 'shell_open_dialog')).toHaveLength(1);
  });

  test('a failed export is toasted and shown inside the page', async () => {
    const { page } = await open({
      accounts: twoAccounts(),
      fail: { export_conversation: 'Đang có một lượt xuất khác chạy, chờ xong đã', zalo_call: 'page gone' },
    });
    await page.evaluate(() => localStorage.setItem('torvane:export_dir', '/out'));
    await emit(page, 'zalo-export', ev);
    await page.locator('.toast', { hasText: 'Đang có một lượt xuất khác chạy, chờ xong đã' }).waitFor();
    await page.waitForFunction(() => window.__mock.state.calls.some((c) => c.cmd === 'zalo_call'));
    expect((await calls(page, 'zalo_call'))[0].args.params).toEqual({
      text: 'Xuất thất bại: Đang có một lượt xuất khác chạy, chờ xong đã',
      ok: false,
    });
    await page.waitForTimeout(50);
    expect(await text(page, '.toast')).toBe('Đang có một lượt xuất khác chạy, chờ xong đã');
  });
});

test('a rendering failure shows the error view with at most five stack lines', async () => {
  const { page } = await open({ accounts: [account('a1', { not: 'a text' }, 'new')] });
  await page.getByRole('heading', { name: 'Giao diện gặp lỗi' }).waitFor();
  const pre = await text(page, 'pre');
  const lines = pre.split('\n');
  expect(lines[0]).toMatch(/Objects are not valid as a React child|Minified React error/);
  expect(lines.length).toBeLessThanOrEqual(6);
  expect(await page.locator('button', { hasText: 'Tải lại' }).count()).toBe(1);
  expect(await page.locator('.app').count()).toBe(0);
});

test('a narrow window: the sidebar keeps 240 px and long names stay on one line', async () => {
  const long = 'Một cái tên tài khoản rất rất dài không bao giờ hết được';
  const { page } = await open({ accounts: [account('a1', long, 'new')] }, { viewport: { width: 800, height: 600 } });
  await page.locator('.acct-title').waitFor();
  expect(await page.locator('.sidebar').evaluate((e) => e.getBoundingClientRect().width)).toBe(240);
  for (const sel of ['.acct-item .acct-name', '.acct-title']) {
    const m = await page.locator(sel).evaluate((e) => ({
      cut: e.scrollWidth > e.clientWidth,
      height: e.getBoundingClientRect().height,
      fontSize: parseFloat(getComputedStyle(e).fontSize),
      ellipsis: getComputedStyle(e).textOverflow,
    }));
    expect(m.cut).toBe(true);
    expect(m.ellipsis).toBe('ellipsis');
    expect(m.height).toBeLessThan(m.fontSize * 2);
  }
});

import { useBrowser } from './harness.js';
import { account, calls, mutate, serve } from '../stand-in.js';

const open = useBrowser();

const accounts = () => [account('a1', 'Shop A', 'logged_in'), account('a2', 'Cá nhân', 'logged_in')];
const viewportCalls = async (page) => (await calls(page, 'set_zalo_viewport'));
const hidden = (id) => ({ accountId: id, x: 0, y: 0, w: 0, h: 0, visible: false });

function boxRect(page) {
  return page.locator('.zalo-host').evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  });
}

async function waitForCalls(page, n) {
  await page.waitForFunction(
    (k) => window.__mock.state.calls.filter((c) => c.cmd === 'set_zalo_viewport' && c.end !== null).length >= k,
    n,
  );
  return viewportCalls(page);
}

test('the box sends its rectangle once on show, again on resize, and puts the view away on leave', async () => {
  const { page } = await open({ accounts: accounts() });
  await page.locator('.zalo-host').waitFor();
  expect(await text(page)).toBe('Đang mở Zalo của "Shop A"…');
  let list = await waitForCalls(page, 1);
  const first = await boxRect(page);
  expect(first.x).toBeGreaterThanOrEqual(240);
  expect(first.w).toBeGreaterThan(100);
  expect(list.map((c) => c.args)).toEqual([{ accountId: 'a1', ...first, visible: true }]);
  await page.waitForTimeout(200);
  expect(await viewportCalls(page)).toHaveLength(1);

  await page.setViewportSize({ width: 1100, height: 700 });
  await page.waitForFunction(
    () => window.__mock.state.calls.some((c) => c.cmd === 'set_zalo_viewport' && c.args.h < 600),
  );
  await page.waitForTimeout(100);
  const resized = await boxRect(page);
  list = await viewportCalls(page);
  expect(list.at(-1).args).toEqual({ accountId: 'a1', ...resized, visible: true });
  expect(resized.w).toBeLessThan(first.w);

  const before = list.length;
  await page.locator('.tabs button', { hasText: 'Cài đặt' }).click();
  list = await waitForCalls(page, before + 1);
  expect(list.slice(before).map((c) => c.args)).toEqual([hidden('a1')]);
  expect(await page.locator('.zalo-host').count()).toBe(0);
});

test('switching accounts: the old view is put away before the new one is shown, even when that answer is slow', async () => {
  // The first placement answers at once, the put-away call slowly, the next one at once.
  const { page } = await open({ accounts: accounts(), delay: { set_zalo_viewport: [0, 400, 0] } });
  await waitForCalls(page, 1);
  await page.locator('.acct-item').nth(1).click();
  const list = await waitForCalls(page, 3);
  expect(list.map((c) => [c.args.accountId, c.args.visible])).toEqual([
    ['a1', true],
    ['a1', false],
    ['a2', true],
  ]);
  expect(list[1].args).toEqual(hidden('a1'));
  // Each call starts only after the previous one has answered.
  expect(list[2].start).toBeGreaterThanOrEqual(list[1].end);
  expect(list[1].start).toBeGreaterThanOrEqual(list[0].end);
  expect(await text(page)).toBe('Đang mở Zalo của "Cá nhân"…');
});

test('a failed placement is toasted while the box is shown; a failed put-away is silent', async () => {
  const { page } = await open(
    { accounts: accounts(), fail: { set_zalo_viewport: 'Không tìm thấy tài khoản' } },
    { clock: true },
  );
  await page.locator('.toast', { hasText: 'Không tìm thấy tài khoản' }).waitFor();
  // The Zalo view covers the page's toast: the shell draws it too.
  const shellToasts = async () => (await calls(page, 'shell_toast')).map((c) => c.args.text);
  expect(await shellToasts()).toEqual(['Không tìm thấy tài khoản']);

  // Let that toast go, then leave the tab: the failing put-away shows nothing.
  await page.clock.runFor(4000);
  await page.locator('.toast').waitFor({ state: 'detached' });
  await mutate(page, (s) => { s.fail.set_zalo_viewport = 'Không tìm thấy tài khoản'; });
  // The settings tab loads quietly when its commands answer.
  await serve(page, {
    scheduler_info: () => ({}),
    account_settings: () => ({}),
    list_templates: () => [],
    app_settings: () => null,
    account_overview: () => null,
  });
  await page.locator('.tabs button', { hasText: 'Cài đặt' }).click();
  await waitForCalls(page, 2);
  await page.waitForTimeout(150);
  expect(await page.locator('.toast').count()).toBe(0);
  expect(await shellToasts()).toEqual(['Không tìm thấy tài khoản']);
});

async function text(page) {
  return page.locator('.zalo-host-note').innerText();
}

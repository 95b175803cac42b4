import { nextDialog, text, useBrowser, waitForButton } from './harness.js';
import { account, calls, emit, mutate, release, twoAccounts } from '../stand-in.js';

const open = useBrowser();

describe('start and first account', () => {
  test('no account: only the first-run card; the typed name goes untrimmed; then the main layout', async () => {
    const { page } = await open({ accounts: [] });
    await page.getByText('Chưa có tài khoản Zalo nào.', { exact: false }).waitFor();
    expect(await page.locator('.app').count()).toBe(0);
    expect(await text(page, '.card .brand.big')).toBe('Torvane');

    await page.getByPlaceholder('Tên gợi nhớ (vd: Shop A, Cá nhân)…').fill('  Shop A ');
    const button = page.locator('.card button.primary');
    await button.click();
    await page.locator('.app').waitFor();
    expect((await calls(page, 'add_account')).map((c) => c.args)).toEqual([{ name: '  Shop A ' }]);
    expect(await text(page, '.acct-item.active .acct-name')).toBe('  Shop A '.trim());
    expect(await text(page, '.tabs button.active')).toBe('Zalo');
  });

  test('onboarding with nothing typed sends the empty text; busy while it runs; a failure is toasted', async () => {
    const { page } = await open({
      accounts: [],
      fail: { add_account: 'Không mở được cửa sổ Zalo' },
      hold: { add_account: true },
    });
    const button = page.locator('.card button.primary');
    await button.click();
    await waitForButton(button, 'Đang mở Zalo…', true);
    await release(page, 'add_account');
    await page.locator('.toast').filter({ hasText: 'Không mở được cửa sổ Zalo' }).waitFor();
    expect((await calls(page, 'add_account')).map((c) => c.args)).toEqual([{ name: '' }]);
    expect(await page.locator('.card button.primary').innerText()).toBe('Thêm tài khoản & đăng nhập');
  });

  test('a failed first load stays on "Đang tải…" without a toast until accounts-changed', async () => {
    const { page } = await open({ accounts: twoAccounts(), fail: { list_accounts: 'db: locked' } });
    await page.locator('.center.muted').filter({ hasText: 'Đang tải…' }).waitFor();
    await page.waitForTimeout(100);
    expect(await page.locator('.toast').count()).toBe(0);
    await mutate(page, (s) => { delete s.fail.list_accounts; });
    await emit(page, 'accounts-changed');
    await page.locator('.app').waitFor();
  });

  test('the version line waits for the version query', async () => {
    const { page } = await open({ accounts: twoAccounts(), hold: { shell_app_version: true } });
    await page.locator('.version').waitFor();
    expect(await text(page, '.version')).toBe('Torvane v…');
    expect(await page.locator('.version').getAttribute('title')).toBe('Phiên bản Torvane');
    await release(page, 'shell_app_version');
    await page.locator('.version', { hasText: 'Torvane v0.5.1' }).waitFor();
  });
});

describe('account list', () => {
  test('rows show status, Zalo name, web avatars only; names are text, never markup', async () => {
    const evil = '<img src=x onerror="window.__owned=1">';
    const { page } = await open({
      accounts: [...twoAccounts(), account('a3', evil, 'logged_out', { avatar: 'https://avatar.invalid/broken.jpg' })],
    });
    await page.locator('.acct-item').nth(2).waitFor();
    const rows = page.locator('.acct-item');
    expect(await rows.locator('.acct-name').allInnerTexts()).toEqual(['Shop A', 'Cá nhân', evil]);
    expect(await rows.locator('.acct-sub').allInnerTexts()).toEqual(['Ngọc Anh', 'Chưa đăng nhập', 'Cần đăng nhập lại']);
    expect(await rows.evaluateAll((els) => els.map((e) => e.title))).toEqual(['Đã đăng nhập', 'Chưa đăng nhập', 'Cần đăng nhập lại']);
    expect(await rows.locator('.dot').evaluateAll((els) => els.map((e) => e.className))).toEqual(['dot ok', 'dot off', 'dot err']);
    expect(await rows.nth(0).getAttribute('class')).toBe('acct-item active');
    // javascript: avatar is never shown; broken web avatars leave the row.
    expect(await rows.nth(1).locator('img').count()).toBe(0);
    await page.waitForFunction(() => document.querySelectorAll('.acct-item img').length === 0);
    expect(await page.evaluate(() => window.__owned)).toBeUndefined();
  });

  test('a web avatar is shown without a referrer', async () => {
    const png =
      'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
    const { page, context } = await open({ accounts: twoAccounts() });
    await context.route('https://avatar.invalid/**', (r) =>
      r.fulfill({ contentType: 'image/png', body: Buffer.from(png.split(',')[1], 'base64') }),
    );
    await page.reload();
    const img = page.locator('.acct-item').nth(0).locator('img.acct-avatar');
    await img.waitFor();
    expect(await img.getAttribute('referrerpolicy')).toBe('no-referrer');
  });

  test('selecting an account goes to its Zalo tab', async () => {
    const { page } = await open({ accounts: [twoAccounts()[0], account('a2', 'B', 'logged_in')] });
    await page.locator('.tabs button', { hasText: 'Kết bạn' }).click();
    expect(await text(page, '.tabs button.active')).toBe('Kết bạn');
    await page.locator('.acct-item').nth(1).click();
    expect(await text(page, '.tabs button.active')).toBe('Zalo');
    expect(await text(page, '.acct-title')).toBe('B');
  });

  test('"+ Thêm tài khoản": cancel does nothing; an answer is trimmed, selected, toasted', async () => {
    const { page } = await open({ accounts: twoAccounts() });
    await page.locator('.acct-item').nth(1).waitFor();
    let d = nextDialog(page, null);
    await page.locator('.add-acct').click();
    expect(await d).toMatchObject({ type: 'prompt', message: 'Tên gợi nhớ cho tài khoản mới (vd: Shop A, Cá nhân)', defaultValue: '' });
    await page.waitForTimeout(50);
    expect(await calls(page, 'add_account')).toEqual([]);

    d = nextDialog(page, '  Shop B  ');
    await page.locator('.add-acct').click();
    await d;
    await page.locator('.toast', { hasText: 'Mở tab Zalo và quét mã QR để đăng nhập.' }).waitFor();
    expect((await calls(page, 'add_account')).map((c) => c.args)).toEqual([{ name: 'Shop B' }]);
    expect(await text(page, '.acct-item.active .acct-name')).toBe('Shop B');
    expect(await text(page, '.tabs button.active')).toBe('Zalo');
  });

  test('rename: prefilled prompt; blank does nothing; the answer is trimmed', async () => {
    const { page } = await open({ accounts: twoAccounts() });
    const rename = page.locator('.topbar button', { hasText: 'Đổi tên' });
    let d = nextDialog(page, '   ');
    await rename.click();
    expect(await d).toMatchObject({ type: 'prompt', message: 'Tên mới cho tài khoản', defaultValue: 'Shop A' });
    await page.waitForTimeout(50);
    expect(await calls(page, 'rename_account')).toEqual([]);

    d = nextDialog(page, ' Shop Mới ');
    await rename.click();
    await d;
    await page.locator('.acct-title', { hasText: 'Shop Mới' }).waitFor();
    expect((await calls(page, 'rename_account')).map((c) => c.args)).toEqual([{ id: 'a1', name: 'Shop Mới' }]);
  });

  test('remove: asks first; removing the selected one selects the first left; the last shows the card', async () => {
    const { page } = await open({ accounts: twoAccounts() });
    const remove = page.locator('.topbar button', { hasText: 'Xoá' });
    let d = nextDialog(page, null);
    await remove.click();
    expect(await d).toMatchObject({
      type: 'confirm',
      message: 'Xoá "Shop A"? Phiên đăng nhập, danh bạ và lịch gửi của tài khoản này sẽ bị xoá.',
    });
    await page.waitForTimeout(50);
    expect(await calls(page, 'remove_account')).toEqual([]);

    d = nextDialog(page, true);
    await remove.click();
    await d;
    await page.locator('.acct-title', { hasText: 'Cá nhân' }).waitFor();
    expect(await page.locator('.acct-item').count()).toBe(1);

    d = nextDialog(page, true);
    await remove.click();
    await d;
    await page.getByText('Chưa có tài khoản Zalo nào.', { exact: false }).waitFor();
    expect((await calls(page, 'remove_account')).map((c) => c.args.id)).toEqual(['a1', 'a2']);
  });

  test('a failing action shows the core text unchanged', async () => {
    const { page } = await open({ accounts: twoAccounts(), fail: { rename_account: 'db: database is locked' } });
    const d = nextDialog(page, 'X');
    await page.locator('.topbar button', { hasText: 'Đổi tên' }).click();
    await d;
    await page.locator('.toast', { hasText: 'db: database is locked' }).waitFor();
    expect(await text(page, '.toast')).toBe('db: database is locked');
  });
});

test('a slow answer of an earlier reload never brings back an account removed since', async () => {
  // Calls of list_accounts: the first load, then a slow reload, then a quick one.
  const { page } = await open({ accounts: twoAccounts(), delay: { list_accounts: [0, 600, 0] } });
  await page.locator('.acct-item').nth(1).waitFor();
  await emit(page, 'accounts-changed');
  await mutate(page, (s) => { s.accounts = s.accounts.slice(0, 1); });
  await emit(page, 'accounts-changed');
  await page.waitForFunction(() =>
    window.__mock.state.calls.filter((c) => c.cmd === 'list_accounts' && c.end !== null).length === 3,
  );
  await page.waitForTimeout(100);
  expect(await page.locator('.acct-item .acct-name').allInnerTexts()).toEqual(['Shop A']);
});

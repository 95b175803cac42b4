import { launch, openApp, startServer } from './harness.js';
import { account, emit } from '../stand-in.js';

// A picture of the shell with two accounts, for a person to look at.
test('screenshot of the shell with two accounts', async () => {
  const [browser, server] = await Promise.all([launch(), startServer()]);
  try {
    const { page } = await openApp(browser, server.url, {
      accounts: [
        account('a1', 'Shop Hoa Mai', 'logged_in', { zaloName: 'Nguyễn Thị Mai' }),
        account('a2', 'Cá nhân', 'new'),
      ],
      statuses: { a1: { windowOpen: true, loggedIn: true, host: 'chat.zalo.me' } },
    });
    await page.locator('.status.ok').waitFor();
    await emit(page, 'window-busy', { accountId: 'a1', busy: true, note: 'Đang gửi tin theo lịch' });
    await emit(page, 'update-available', { version: '0.6.0', current: '0.5.1', notes: null, date: null });
    await page.locator('.side-badge').waitFor();
    await page.locator('.version', { hasText: 'v0.5.1' }).waitFor();
    await page.screenshot({ path: process.env.TORVANE_UI_SHOT || '/tmp/ui-shell.png' });
  } finally {
    await browser.close();
    await server.close();
  }
});

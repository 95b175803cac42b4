import { nextDialog, toast, useBrowser } from './harness.js';
import {
  SETTINGS, SHOP, account, calls, data, emit, failures, hold as holdAnswers, release, serve,
  settingsCommands, templateCommands,
} from '../stand-in.js';

const open = useBrowser();

const NOW = Math.floor(Date.now() / 1000);
const APP = { notifications: true, preventSleep: false, closeToTray: true, autostart: false };

const fixture = () => ({
  settings: { ...SETTINGS },
  app: { ...APP },
  templates: [
    { id: 't1', accountId: 'a1', name: 'Ảnh Tết', text: '', images: ['/p/a.png', '/p/b.png'], splitImages: true, createdAt: NOW, updatedAt: NOW },
    { id: 't2', accountId: 'a1', name: 'Chào', text: 'Chào {name}', images: [], splitImages: false, createdAt: NOW, updatedAt: NOW },
  ],
});

const commands = {
  ...settingsCommands,
  save_account_settings: ({ settings }, d) => {
    if (settings.quietEnabled && settings.quietFrom === settings.quietTo) {
      throw 'Giờ bắt đầu và kết thúc khung giờ im lặng phải khác nhau';
    }
    d.settings = settings;
    return settings;
  },
  scheduler_info: (_a, d) => ({
    accountId: 'a1', paused: false, quietNow: true, quietEnabled: d.settings.quietEnabled,
    quietFrom: d.settings.quietFrom, quietTo: d.settings.quietTo, dailyCap: d.settings.dailyCap,
    sentToday: 40, capped: false, phoneDailyCap: d.settings.phoneDailyCap, phoneSentToday: 3, phoneCapped: false,
  }),
  ...templateCommands,
  delete_template: () => 1,
  app_settings: (_a, d) => d.app,
  save_app_settings: ({ settings }, d) => {
    d.app = settings;
    return settings;
  },
  check_update: () => ({ version: '0.6.0', current: '0.5.1', notes: '', date: '' }),
  account_overview: () => ({
    sentToday: 50, pending: 2, running: 1, doneTotal: 420, failed7d: 1, lastSentAt: null, nextRunAt: null,
    batchesActive: 1, friends: 12, groups: 3, unread: 4, pinned: 0, dailyCap: 50, syncedAt: null,
    quietNow: true, paused: false,
  }),
};

async function openSettings(fixtureExtra = {}, before) {
  const o = await open({ accounts: [SHOP], ...fixtureExtra });
  await o.page.locator('.tabs button', { hasText: 'Cài đặt' }).waitFor();
  await serve(o.page, commands, fixture());
  if (before) await before(o.page);
  await o.page.locator('.tabs button', { hasText: 'Cài đặt' }).click();
  await o.page.locator('.settings-seg').waitFor();
  return o;
}

const sub = (page, label) => page.locator('.settings-seg button', { hasText: label }).click();

test('safe hours: inert until loaded, re-read before saving, caps truncated, the core refusal shown', async () => {
  const hold = (page) => page.evaluate(() => { window.__mock.state.hold.account_settings = true; });
  const { page } = await openSettings({}, hold);
  expect(await page.locator('.settings-seg button').allInnerTexts()).toEqual([
    'Tài khoản', 'Giờ gửi an toàn', 'Mẫu tin nhắn (0)', 'Ứng dụng',
  ]);
  await sub(page, 'Giờ gửi an toàn');
  const card = page.locator('.card.wide');
  const box = card.locator('input[type=checkbox]');
  const times = card.locator('input[type=time]');
  const caps = card.locator('input[type=number]');
  expect(await box.isChecked()).toBe(false);
  expect([await times.nth(0).inputValue(), await times.nth(1).inputValue()]).toEqual(['22:00', '07:00']);
  expect(await times.nth(0).isDisabled()).toBe(true);
  expect([await caps.nth(0).inputValue(), await caps.nth(1).inputValue()]).toEqual(['0', '20']);
  await card.getByRole('button', { name: 'Lưu' }).click();
  await page.waitForTimeout(100);
  expect(await calls(page, 'save_account_settings')).toEqual([]);

  await release(page, 'account_settings');
  await page.locator('.settings-seg button', { hasText: 'Mẫu tin nhắn (2)' }).waitFor();
  expect(await box.isChecked()).toBe(true);
  expect(await caps.nth(0).inputValue()).toBe('150');
  expect(await card.locator('.small:not(.muted)').allInnerTexts()).toEqual([
    'Hôm nay đã gửi: 40/150',
    'Hôm nay đã gửi theo số điện thoại: 3/20',
  ]);
  expect(await card.locator('.row .muted').innerText()).toBe('Hiện đang trong khung giờ im lặng.');

  // Equal times with quiet hours on: the core says no and the fields keep what was typed.
  await times.nth(0).fill('08:00');
  await times.nth(1).fill('08:00');
  await card.getByRole('button', { name: 'Lưu' }).click();
  await toast(page, 'Giờ bắt đầu và kết thúc khung giờ im lặng phải khác nhau');
  expect(await times.nth(0).inputValue()).toBe('08:00');

  // Meanwhile the PIN changed elsewhere: the save keeps it, and replaces only its own fields.
  await page.evaluate(() => { window.__mock.state.data.settings.hiddenPin = '9999'; });
  await box.uncheck();
  await caps.nth(0).fill('12.7');
  await caps.nth(1).fill('-5');
  await card.getByRole('button', { name: 'Lưu' }).click();
  await card.locator('.ok.small', { hasText: 'Đã lưu' }).waitFor();
  expect((await data(page)).settings).toEqual({
    ...SETTINGS, hiddenPin: '9999', quietEnabled: false, quietFrom: '08:00', quietTo: '08:00', dailyCap: 12, phoneDailyCap: 0,
  });
  await card.locator('.small', { hasText: '3 (không giới hạn)' }).waitFor();
  expect(await caps.nth(1).inputValue()).toBe('0');
});

test('templates: images kept on an image-only template, checks before saving, deleting asks', async () => {
  const { page } = await openSettings();
  await page.locator('.settings-seg button', { hasText: 'Mẫu tin nhắn (2)' }).click();
  const card = page.locator('.card.wide');
  expect(await card.locator('h3').innerText()).toBe('Mẫu tin nhắn của Shop A (2)');
  const rows = card.locator('.tpl-list > li:not(.tpl-edit)');
  expect(await rows.nth(0).locator('.tpl-main .muted.small').innerText()).toMatch(/^ · 2 ảnh · sửa \d/);
  expect(await rows.nth(0).locator('.tpl-main > div.muted').innerText()).toBe('(chỉ ảnh)');
  expect(await rows.nth(1).locator('pre').innerText()).toBe('Chào {name}');

  await rows.nth(0).getByRole('button', { name: 'Sửa' }).click();
  const editor = card.locator('li.tpl-edit');
  expect(await editor.locator('input').inputValue()).toBe('Ảnh Tết');
  await editor.getByRole('button', { name: 'Lưu mẫu' }).click();
  await toast(page, 'Đã cập nhật mẫu');
  expect((await calls(page, 'save_template'))[0].args).toEqual({
    accountId: 'a1', id: 't1', name: 'Ảnh Tết', text: '', images: ['/p/a.png', '/p/b.png'], splitImages: true,
  });

  const add = card.getByRole('button', { name: '+ Thêm mẫu' });
  await add.click();
  expect(await add.isDisabled()).toBe(true);
  await editor.getByRole('button', { name: 'Lưu mẫu' }).click();
  await toast(page, 'Nhập tên mẫu');
  await editor.locator('input').fill('  Mới  ');
  await editor.getByRole('button', { name: 'Lưu mẫu' }).click();
  await toast(page, 'Nhập nội dung mẫu');
  await editor.locator('.var-row button', { hasText: '{name}' }).click();
  await editor.locator('.var-row button', { hasText: '{a|b|c}' }).click();
  expect(await editor.locator('.var-row button', { hasText: '{a|b|c}' }).getAttribute('title')).toBe(
    'Mỗi tin chọn ngẫu nhiên một cách viết',
  );
  await editor.getByRole('button', { name: 'Lưu mẫu' }).click();
  await toast(page, 'Đã thêm mẫu');
  expect((await calls(page, 'save_template'))[1].args).toEqual({
    accountId: 'a1', id: null, name: 'Mới', text: '{name} {Chào|Hi|Xin chào}', images: [], splitImages: false,
  });
  await page.locator('.settings-seg button', { hasText: 'Mẫu tin nhắn (3)' }).waitFor();

  const asked = nextDialog(page, true);
  await rows.filter({ hasText: 'Chào {name}' }).getByRole('button', { name: 'Xoá' }).click();
  expect((await asked).message).toBe('Xoá mẫu "Chào"?');
  await expect.poll(async () => (await calls(page, 'delete_template')).map((c) => c.args)).toEqual([{ id: 't2' }]);
});

test('overview of an account on the QR page, the hidden PIN saved trimmed and silently, app switches', async () => {
  const live = { windowOpen: true, loggedIn: false, host: 'id.zalo.me', url: 'https://id.zalo.me/account/login', error: null };
  const { page, errors } = await openSettings({ statuses: { a1: live } });
  const pane = page.locator('.acct-detail');
  await pane.locator('.ov-row', { hasText: 'Đang chờ quét mã QR' }).waitFor();
  const value = (label) => pane.locator('.ov-row', { hasText: label }).locator('span').nth(1);
  expect(await value('Trạng thái').getAttribute('class')).toBe('err');
  expect(await value('Trang đang mở').getAttribute('title')).toBe(live.url);
  expect(await pane.locator('.notice.err').innerText()).toBe(
    'Zalo đang ở trang quét mã QR: phiên đăng nhập đã hết, mở tab Zalo và quét lại bằng app Zalo trên điện thoại.',
  );
  await pane.locator('.ov-big', { hasText: '50' }).waitFor();
  expect(await pane.locator('.ov-big').innerText()).toBe('50 / 50 tin đã gửi');
  expect(await pane.locator('.bar-done').getAttribute('class')).toBe('bar-done full');
  expect(await pane.locator('.bar-done').evaluate((e) => e.style.width)).toBe('100%');
  expect(await value('Lỗi trong 7 ngày').getAttribute('class')).toBe('err');
  expect(await value('Tin chưa đọc').getAttribute('class')).toBe('accent');
  expect(await value('Đồng bộ lần cuối').innerText()).toBe('chưa đồng bộ');
  expect(await value('Gửi gần nhất').innerText()).toBe('—');

  const pin = pane.locator('.pin-cell input');
  expect(await pin.getAttribute('type')).toBe('password');
  await expect.poll(() => pin.inputValue()).toBe('2468');
  await pin.fill('  1357 ');
  await pin.press('Tab');
  await pane.locator('.pin-cell .ok.small', { hasText: '✓' }).waitFor();
  expect((await data(page)).settings).toEqual({ ...SETTINGS, hiddenPin: '1357' });
  await failures(page, { save_account_settings: 'db: locked' });
  await pin.fill('0000');
  await pin.press('Enter');
  await expect.poll(async () => (await calls(page, 'save_account_settings')).length).toBe(2);
  await page.waitForTimeout(200);
  expect(await page.locator('.toast').count()).toBe(0);

  await sub(page, 'Ứng dụng');
  const toggles = page.locator('.card.wide .toggle');
  await toggles.nth(3).waitFor();
  expect(await toggles.locator('.toggle-label').allInnerTexts()).toEqual([
    'Thông báo hệ thống khi chiến dịch gửi xong hoặc có tin gửi lỗi hẳn',
    'Không cho máy ngủ khi có tin cần gửi trong 10 phút tới (màn hình vẫn được tắt)',
    'Đóng cửa sổ thì thu xuống khay hệ thống, lịch gửi vẫn chạy; Thoát hẳn bằng menu ở khay',
    'Khởi động cùng máy tính',
  ]);
  await toggles.nth(1).click();
  await expect.poll(async () => (await calls(page, 'save_app_settings')).map((c) => c.args)).toEqual([
    { settings: { ...APP, preventSleep: true } },
  ]);
  expect(await toggles.nth(1).getAttribute('class')).toBe('toggle on');
  await page.getByRole('button', { name: 'Kiểm tra bản mới' }).click();
  await toast(page, 'Có bản 0.6.0 (đang dùng 0.5.1). Bấm nút cập nhật ở thanh bên trái để cài.');
  expect(errors).toEqual([]);
});

test('a double click on "Lưu mẫu" saves one template', async () => {
  const { page } = await openSettings();
  await sub(page, 'Mẫu tin nhắn (2)');
  await page.getByRole('button', { name: '+ Thêm mẫu' }).click();
  const editor = page.locator('li.tpl-edit');
  await editor.locator('input').fill('Chào khách');
  await editor.locator('textarea').fill('Chào {name}');
  await holdAnswers(page, 'save_template');
  const save = editor.getByRole('button', { name: 'Lưu mẫu' });
  await save.dblclick();
  await expect.poll(async () => (await calls(page, 'save_template')).length).toBe(1);
  expect(await save.isDisabled()).toBe(true);
  await release(page, 'save_template');
  await toast(page, 'Đã thêm mẫu');
  expect((await calls(page, 'save_template')).length).toBe(1);
  expect((await data(page)).templates.map((t) => t.name)).toEqual(['Ảnh Tết', 'Chào', 'Chào khách']);
});

test('the PIN field saves only a change made after the stored PIN arrived; clearing is said', async () => {
  const { page } = await openSettings({}, (p) => holdAnswers(p, 'account_settings'));
  const pin = page.locator('.acct-detail .pin-cell input');
  // Left before the stored PIN arrived: nothing is saved.
  await pin.focus();
  await pin.press('Tab');
  await release(page, 'account_settings');
  await expect.poll(() => pin.inputValue()).toBe('2468');
  // Left or confirmed unchanged: nothing is saved.
  await pin.focus();
  await pin.press('Enter');
  await pin.press('Tab');
  await page.waitForTimeout(200);
  expect(await calls(page, 'save_account_settings')).toEqual([]);

  // Emptied by the user: the save says it clears the PIN.
  await pin.fill('');
  await pin.press('Tab');
  await page.locator('.pin-cell .ok.small').waitFor();
  expect((await calls(page, 'save_account_settings')).map((c) => c.args)).toEqual([
    { accountId: 'a1', settings: { ...SETTINGS, hiddenPin: '' }, clearHiddenPin: true },
  ]);
});

test('a stored PIN that cannot be read is reported and entered again', async () => {
  const unreadable = (page) =>
    page.evaluate(() => {
      const d = window.__mock.state.data;
      d.settings = { ...d.settings, hiddenPin: '', hiddenPinUnreadable: true };
    });
  const { page } = await openSettings({}, unreadable);
  await serve(page, {
    save_account_settings: ({ settings }, d) => {
      d.settings = { ...settings, hiddenPinUnreadable: false };
      return d.settings;
    },
  });
  const note = page.locator('.acct-detail .err.small');
  await note.waitFor();
  expect(await note.innerText()).toBe(
    'Không đọc được mã ẩn đã lưu trên máy này (khoá mã hoá đã thay đổi). Hãy nhập lại mã ẩn trò chuyện.',
  );
  const pin = page.locator('.acct-detail .pin-cell input');
  await pin.focus();
  await pin.press('Tab');
  await page.waitForTimeout(200);
  expect(await calls(page, 'save_account_settings')).toEqual([]);
  await pin.fill('1357');
  await pin.press('Enter');
  await note.waitFor({ state: 'detached' });
  expect((await calls(page, 'save_account_settings')).map((c) => c.args)).toEqual([
    { accountId: 'a1', settings: { ...SETTINGS, hiddenPin: '1357', hiddenPinUnreadable: true } },
  ]);
});

test('without a tray host the close switch shows that closing quits, and cannot be flipped', async () => {
  const { page, errors } = await openSettings({ trayHost: false });
  await sub(page, 'Ứng dụng');
  const toggle = page.locator('.card.wide .toggle').nth(2);
  const close = toggle.locator('.toggle-label');
  await expect.poll(() => close.innerText()).toBe(
    'Đóng cửa sổ thì thu xuống khay hệ thống (máy này chưa có khay hệ thống: đóng cửa sổ sẽ thoát Torvane, lịch gửi dừng cho đến khi mở lại)',
  );
  // Stored on, shown off: without a tray closing quits.
  expect(await toggle.getAttribute('class')).toBe('toggle disabled');
  expect(await toggle.locator('input').isChecked()).toBe(false);
  expect(await toggle.locator('input').isDisabled()).toBe(true);
  await close.click({ force: true });
  await page.waitForTimeout(200);
  expect(await calls(page, 'save_app_settings')).toEqual([]);
  expect(errors).toEqual([]);
});

test('the close switch follows the tray host as it goes and comes back', async () => {
  const { page, errors } = await openSettings();
  await sub(page, 'Ứng dụng');
  const toggle = page.locator('.card.wide .toggle').nth(2);
  const input = toggle.locator('input');
  const shown = async () => [await input.isChecked(), await input.isDisabled()];
  await expect.poll(shown).toEqual([true, false]);
  await emit(page, 'tray-host-changed', false);
  await expect.poll(shown).toEqual([false, true]);
  expect(await toggle.locator('.toggle-label').innerText()).toContain('máy này chưa có khay hệ thống');
  await emit(page, 'tray-host-changed', true);
  await expect.poll(shown).toEqual([true, false]);
  expect(await calls(page, 'save_app_settings')).toEqual([]);
  expect(errors).toEqual([]);
});

test('the overview of an account whose page cannot load speaks of the connection, not of the QR code', async () => {
  const live = {
    windowOpen: true, loggedIn: false, loadFailed: true,
    error: 'Không kết nối được Zalo: Máy chủ từ chối kết nối (Could not connect to 127.0.0.1: Connection refused)',
  };
  const { page, errors } = await openSettings({ accounts: [account('a1', 'Shop A', 'logged_out')], statuses: { a1: live } });
  const pane = page.locator('.acct-detail');
  await pane.locator('.ov-row', { hasText: 'Không kết nối được Zalo' }).waitFor();
  expect(await pane.locator('.notice').allInnerTexts()).toEqual([
    'Không kết nối được với Zalo, nên các tab khác đang bị khóa. Kiểm tra kết nối mạng của máy rồi bấm "Thử lại" ở tab Zalo.',
  ]);
  expect(await pane.innerText()).not.toContain('QR');
  expect(await pane.innerText()).toContain(live.error);
  expect(errors).toEqual([]);
});

import { errorText } from '../../../ui/src/lib/errors.js';
import { statusDotClass, statusLabel } from '../../../ui/src/lib/status.js';
import {
  isWebAvatar,
  shownTab,
  updateBadgeText,
  zaloPill,
} from '../../../ui/src/shell/pill.js';
import { buildSettings, readCmakeSettings } from '../../../ui/build-settings.js';

describe('errorText', () => {
  test.each([
    ['core text unchanged', 'Giờ im lặng không hợp lệ (dạng HH:MM)', 'Giờ im lặng không hợp lệ (dạng HH:MM)'],
    ['empty text stays empty', '', ''],
    ['an Error gives its message', new Error('hỏng'), 'hỏng'],
    ['an object with a message', { message: 'x', code: 3 }, 'x'],
    ['other objects give their JSON', { code: 3 }, '{"code":3}'],
    ['a number', 42, '42'],
    ['null', null, 'null'],
    ['undefined', undefined, 'undefined'],
  ])('%s', (_name, value, want) => {
    expect(errorText(value)).toBe(want);
  });

  test('a value that cannot be written as JSON still gives a text', () => {
    const cyclic = {};
    cyclic.self = cyclic;
    expect(typeof errorText(cyclic)).toBe('string');
  });
});

test('status labels and dot classes', () => {
  expect([statusLabel('logged_in'), statusDotClass('logged_in')]).toEqual(['Đã đăng nhập', 'ok']);
  expect([statusLabel('logged_out'), statusDotClass('logged_out')]).toEqual(['Cần đăng nhập lại', 'err']);
  expect([statusLabel('new'), statusDotClass('new')]).toEqual(['Chưa đăng nhập', 'off']);
  expect([statusLabel(undefined), statusDotClass('weird')]).toEqual(['Chưa đăng nhập', 'off']);
});

describe('zaloPill', () => {
  const host = 'id.zalo.me';
  const stored = (status) => ({ id: 'a', name: 'A', status });
  test.each([
    ['live logged in wins over anything', stored('new'), { windowOpen: true, loggedIn: true, host }, 'ok', 'Đang kết nối'],
    ['QR page', stored('logged_in'), { windowOpen: true, loggedIn: false, host: 'ID.zalo.me' }, 'warn', 'Zalo đang chờ quét QR (tab Zalo)'],
    ['window open elsewhere', stored('new'), { windowOpen: true, loggedIn: false, host: 'chat.zalo.me' }, 'warn', 'Zalo đang tải…'],
    ['window open, no host yet', stored('new'), { windowOpen: true, loggedIn: false, error: 'x' }, 'warn', 'Zalo đang tải…'],
    ['a look-alike host is not the QR page', stored('new'), { windowOpen: true, host: 'id.zalo.me.evil.test' }, 'warn', 'Zalo đang tải…'],
    ['closed, saved session', stored('logged_in'), { windowOpen: false, loggedIn: false }, 'warn', 'Zalo chưa chạy (phiên đã lưu, tự mở khi cần)'],
    ['no live status, saved session', stored('logged_in'), null, 'warn', 'Zalo chưa chạy (phiên đã lưu, tự mở khi cần)'],
    ['closed, logged out', stored('logged_out'), { windowOpen: false, loggedIn: false }, 'off', 'Cần đăng nhập lại'],
    ['no live status, new', stored('new'), null, 'off', 'Chưa đăng nhập'],
  ])('%s', (_name, account, live, cls, text) => {
    expect(zaloPill(account, live, host)).toEqual({ cls, text });
  });
});

test('shownTab keeps the chosen tab only where the account may use it', () => {
  expect(shownTab('friends', true)).toBe('friends');
  expect(shownTab('friends', false)).toBe('zalo');
  expect(shownTab('settings', false)).toBe('settings');
  expect(shownTab('zalo', false)).toBe('zalo');
  expect(shownTab('nonsense', true)).toBe('zalo');
});

test('updateBadgeText', () => {
  const info = { version: '0.6.0', current: '0.5.1', notes: null, date: null };
  expect(updateBadgeText(info, null)).toBe('⬆ Có bản 0.6.0, bấm để cập nhật');
  expect(updateBadgeText(info, { downloaded: 0, total: null })).toBe('Đang cài bản mới…');
  expect(updateBadgeText(info, { downloaded: 10, total: 0 })).toBe('Đang cài bản mới…');
  expect(updateBadgeText(info, { downloaded: 512, total: 1024 })).toBe('Đang tải bản mới… 50%');
  expect(updateBadgeText(info, { downloaded: 2, total: 3 })).toBe('Đang tải bản mới… 67%');
});

test('only http and https avatars are shown', () => {
  expect(isWebAvatar('https://s.zalo.me/a.jpg')).toBe(true);
  expect(isWebAvatar('http://x/a.jpg')).toBe(true);
  for (const bad of ['data:image/png;base64,AA', 'javascript:alert(1)', 'file:///etc/passwd', '//x/a.jpg', '', null]) {
    expect(isWebAvatar(bad)).toBe(false);
  }
});

test('build settings: the build\'s own addresses, each link of its kind and within the opener\'s scope', () => {
  // The same file the C++ build reads: what the tests check is what ships.
  const cmake = readCmakeSettings();
  const d = buildSettings({});
  expect(d.zaloLoginHost).toBe(new URL(cmake.TORVANE_ZALO_LOGIN_ORIGIN).host);
  expect(d.supportLinks).toEqual([1, 2, 3, 4].map((i) => cmake[`TORVANE_SUPPORT_LINK_${i}`]));

  // The opener lets through only the maker's site, Zalo group links and Facebook (HTTPS).
  const maker = new URL(cmake.TORVANE_MAKER_SITE).host;
  const [home, zaloGroup, fanpage, fbGroup] = d.supportLinks.map((u) => new URL(u));
  for (const u of [home, zaloGroup, fanpage, fbGroup]) expect(u.protocol).toBe('https:');
  expect(home.host).toBe(maker);
  expect(zaloGroup.host).toBe(cmake.TORVANE_ZALO_SHORTLINK_HOST);
  expect(zaloGroup.pathname).toMatch(/^\/g\/./);
  expect(fanpage.host).toBe(cmake.TORVANE_FACEBOOK_HOST);
  expect(fanpage.pathname).not.toMatch(/^\/groups\//);
  expect(fbGroup.host).toBe(cmake.TORVANE_FACEBOOK_HOST);
  expect(fbGroup.pathname).toMatch(/^\/groups\/./);

  const o = buildSettings({ TORVANE_ZALO_LOGIN_HOST: 'login.test', TORVANE_SUPPORT_LINK_3: 'https://www.facebook.com/x', TORVANE_SUPPORT_LINK_4: ' ' });
  expect(o.zaloLoginHost).toBe('login.test');
  expect(o.supportLinks[2]).toBe('https://www.facebook.com/x');
  expect(o.supportLinks[3]).toBe(d.supportLinks[3]);
});

test('build settings file reader: quoted values, escapes, and only cache entries', () => {
  const text = [
    'set(TORVANE_A "https://a.test/x" CACHE STRING "A")',
    'set(TORVANE_B "say \\"hi\\"" CACHE STRING "B")',
    '  set(TORVANE_C "indented" CACHE STRING "C")',
    'set(TORVANE_D "not cached")',
  ].join('\n');
  expect(readCmakeSettings(text)).toEqual({ TORVANE_A: 'https://a.test/x', TORVANE_B: 'say "hi"', TORVANE_C: 'indented' });
});

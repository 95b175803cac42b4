import { toastWithin, useBrowser } from './harness.js';
import { account, calls, emit, failures, hold, mutate, release, serve, setDialog } from '../stand-in.js';

const open = useBrowser();

// 2025-06-01 10:00:10 in Vietnam, as the harness clock starts.
const NOW = Date.parse('2025-06-01T03:00:10Z') / 1000;
const MIDNIGHT = Date.parse('2025-05-31T17:00:00Z') / 1000;

function request(id, name, status, extra = {}) {
  return {
    id, accountId: 'a1', uid: `uid-${id}`, name, groupId: 'g1', groupName: 'Chợ Đêm', status,
    message: null, error: null, createdAt: NOW - 3 * 86400, sentAt: null, recalledAt: null,
    updatedAt: NOW - 3600, phone: null, ...extra,
  };
}

const settings = (extra = {}) => ({
  enabled: false, autoRecall: true, perDay: 20, gapSecs: 90, recallDays: 7,
  message: 'Chào {name}', phoneMessage: 'Chào bạn', ...extra,
});

const COMMANDS = {
  friend_list: (a, d) => d.requests,
  friend_settings: (a, d) => (d.sentToday === undefined ? d.settings : { ...d.settings, sentToday: d.sentToday }),
  list_contacts: (a, d) => d.groups,
  friend_preview_message: (a) => `mẫu: ${a.template}`,
  friend_save_settings: (a, d) => {
    const s = { ...a.settings, perDay: Math.min(200, a.settings.perDay) };
    d.settings = s;
    return s;
  },
  friend_send_now: () => null,
  friend_recall_now: () => null,
  friend_requeue: () => 1,
  friend_delete: (a, d) => {
    d.requests = d.requests.filter((r) => !a.ids.includes(r.id));
    return a.ids.length;
  },
  friend_check_accepted: () => 2,
  friend_recall_tool_sent: () => 3,
  friend_recall_all_zalo: () => ({ recalled: 7, names: ['A', 'B', 'C', 'D', 'E', 'F', 'G'] }),
  friend_bulk_cancel: () => null,
  friend_import: (a, d) => {
    if (!a.groupId) throw 'File này không ghi nhóm (xuất từ bản cũ). Xuất lại danh sách thành viên rồi nhập lại';
    return { added: 3, alreadyListed: 1, alreadyFriends: 0, me: 1, invalid: 0, groupName: a.groupName };
  },
  friend_import_phones: () => ({ added: 2, alreadyListed: 0, alreadyFriends: 0, me: 0, invalid: 1, groupName: '' }),
};

async function openFriends(data = {}, opts = { clock: true }) {
  const o = await open({ accounts: [account('a1', 'Shop A', 'logged_in')] }, opts);
  await o.page.locator('.tabs button').first().waitFor();
  await serve(o.page, COMMANDS, { requests: [], settings: settings(), groups: [], ...data });
  await o.page.locator('.tabs button', { hasText: 'Kết bạn' }).click();
  await o.page.locator('.friends-list .muted.small', { hasText: 'tự động gửi' }).waitFor();
  return o;
}

const toolbar = (page) => page.locator('.friends-list .toolbar').nth(1);
const summary = (page) => page.locator('.friends-list > .muted.small').innerText();

describe('friends tab', () => {
  test('an account without requests', async () => {
    const { page } = await openFriends();
    expect(await page.locator('.friends-table').innerText()).toBe(
      'Chưa có ai. Nhập file thành viên ở cột bên phải để bắt đầu.',
    );
    expect(await toolbar(page).locator('button').allInnerTexts()).toEqual([
      'Kiểm tra ai đã chấp nhận',
      'Thu hồi mọi lời mời trên Zalo',
    ]);
    expect(await summary(page)).toBe(
      'Hôm nay đã gửi 0/20 · 0 chờ gửi · 0 đang chờ trả lời · 0 đã kết bạn · tự động gửi tắt · tự động thu hồi đang bật',
    );
    expect(await page.locator('.friends-settings').innerText()).toContain('Chưa có ai trong danh sách.');
    expect(await page.locator('.friends-list .seg button').allInnerTexts()).toEqual([
      'Tất cả 0', 'Chờ gửi 0', 'Đã gửi 0', 'Đã kết bạn 0', 'Đã thu hồi 0', 'Lỗi 0', 'Bỏ qua 0',
    ]);
  });

  test('rows, filters, row actions under one busy key, toolbar requeue and delete', async () => {
    const { page } = await openFriends({
      requests: [
        request('r1', 'An', 'queued'),
        request('r2', '', 'sent', { sentAt: MIDNIGHT + 60 }),
        request('r3', 'Cúc', 'recalled', { sentAt: MIDNIGHT + 120, recalledAt: NOW - 600 }),
        request('r4', 'Dũng', 'failed', { error: 'Không tìm thấy người này' }),
        request('r5', 'Em', 'failed', { phone: '0912345678', groupId: null, groupName: null }),
        request('r6', 'Gấm', 'sent', { sentAt: MIDNIGHT - 1 }),
      ],
    });
    expect(await summary(page)).toMatch(/^Hôm nay đã gửi 2\/20 · 1 chờ gửi · 2 đang chờ trả lời · 0 đã kết bạn/);
    expect(await page.locator('.friends-settings').innerText()).toContain(
      'Đang có 6 người trong danh sách: 5 từ 1 nhóm, 1 theo số điện thoại.',
    );
    const rows = page.locator('.log-table tbody tr');
    expect(await rows.nth(1).locator('td').first().innerText()).toBe('(không rõ tên)');
    expect(await rows.nth(1).locator('td').first().getAttribute('title')).toBe('uid-r2');
    expect(await rows.nth(3).locator('td').nth(2).innerText()).toBe('Lỗi\nKhông tìm thấy người này');
    expect(await rows.nth(3).locator('td').nth(2).getAttribute('class')).toBe('err');
    expect(await rows.nth(4).locator('td').nth(1).innerText()).toBe('📱 0912345678');
    expect(await rows.nth(2).locator('td').nth(3).innerText()).toBe('thu hồi 10 phút');
    expect(await rows.nth(0).locator('button').allInnerTexts()).toEqual(['Gửi ngay', 'Xoá']);
    expect(await rows.nth(2).locator('button').allInnerTexts()).toEqual(['Gửi lại', 'Xoá']);

    await page.locator('.friends-list .seg button', { hasText: 'Đã kết bạn 0' }).click();
    expect(await page.locator('.friends-table').innerText()).toBe('Không có ai trong mục này.');
    expect(await toolbar(page).locator('button.danger').count()).toBe(0);
    await page.locator('.friends-list .seg button', { hasText: 'Lỗi 2' }).click();
    expect(await toolbar(page).locator('button.danger').innerText()).toBe('Xoá 2 dòng');
    await page.locator('.friends-list .seg button', { hasText: 'Tất cả 6' }).click();
    expect(await toolbar(page).locator('button.danger').innerText()).toBe('Xoá tất cả');

    // A row action disables every row button; the toolbar stays usable.
    await hold(page, 'friend_send_now');
    await rows.nth(0).locator('button', { hasText: 'Gửi ngay' }).click();
    await rows.nth(0).locator('button', { hasText: 'Đang gửi…' }).waitFor();
    expect(await rows.nth(3).locator('button', { hasText: 'Gửi ngay' }).isDisabled()).toBe(true);
    expect(await rows.locator('button:not([disabled])').count()).toBe(0);
    await page.locator('.friends-list .seg button', { hasText: 'Đã gửi 2' }).click();
    await toolbar(page).locator('button', { hasText: 'Gửi lại 2 dòng lỗi' }).click();
    await toastWithin(page, 'Đã đưa các dòng lỗi về Chờ gửi');
    expect((await calls(page, 'friend_requeue')).map((c) => c.args)).toEqual([{ ids: ['r4', 'r5'] }]);
    await release(page, 'friend_send_now');
    await toastWithin(page, 'Đã gửi lời mời tới An');
    expect((await calls(page, 'friend_send_now')).map((c) => c.args)).toEqual([{ id: 'r1' }]);

    const lists = (await calls(page, 'friend_list')).length;
    await toolbar(page).locator('button.danger', { hasText: 'Xoá 2 dòng' }).click();
    await toastWithin(page, 'Đã xoá 2 dòng khỏi danh sách');
    expect((await calls(page, 'friend_delete')).map((c) => c.args)).toEqual([{ ids: ['r2', 'r6'] }]);
    await page.locator('.friends-table', { hasText: 'Không có ai trong mục này.' }).waitFor();
    expect((await calls(page, 'friend_list')).length).toBeGreaterThan(lists);

    await failures(page, { friend_check_accepted: 'Chưa mở cửa sổ Zalo' });
    await toolbar(page).locator('button', { hasText: 'Kiểm tra ai đã chấp nhận' }).click();
    await toastWithin(page, 'Chưa mở cửa sổ Zalo');
  });

  test('bulk recalls ask for a second click within 6 s; progress of this account only', async () => {
    const { page } = await openFriends({ requests: [request('r1', 'An', 'sent', { sentAt: NOW - 60 })] });
    const tool = toolbar(page).locator('button').nth(1);
    const zalo = toolbar(page).locator('button').nth(2);
    expect(await tool.innerText()).toBe('Thu hồi 1 lời mời do tool gửi');
    await tool.click();
    expect(await tool.innerText()).toBe('Bấm lần nữa: thu hồi 1 lời mời của tool');
    expect(await tool.getAttribute('class')).toBe('danger');
    await page.clock.runFor(5000);
    await zalo.click();
    expect(await tool.innerText()).toBe('Thu hồi 1 lời mời do tool gửi');
    expect(await zalo.innerText()).toBe('Bấm lần nữa: thu hồi TẤT CẢ trên Zalo');
    await page.clock.runFor(5000);
    expect(await zalo.innerText()).toBe('Bấm lần nữa: thu hồi TẤT CẢ trên Zalo');
    await page.clock.runFor(1000);
    expect(await zalo.innerText()).toBe('Thu hồi mọi lời mời trên Zalo');
    expect(await calls(page, 'friend_recall_all_zalo')).toEqual([]);

    await zalo.click();
    await zalo.click();
    await toastWithin(page, 'Đã thu hồi 7 lời mời trên Zalo: A, B, C, D, E…');
    await tool.click();
    await tool.click();
    await toastWithin(page, 'Bắt đầu thu hồi 3 lời mời do tool gửi, theo dõi ở bảng bên dưới');
    expect((await calls(page, 'friend_recall_tool_sent')).map((c) => c.args)).toEqual([{ accountId: 'a1' }]);

    await emit(page, 'friends-bulk', { accountId: 'a2', kind: 'tool', done: 1, total: 9, running: true, note: null });
    await emit(page, 'friends-bulk', { accountId: 'a1', kind: 'zalo', done: 0, total: 0, running: true, note: null });
    const notice = page.locator('.friends-list .notice');
    await notice.filter({ hasText: 'Đang thu hồi trên Zalo…' }).waitFor();
    await emit(page, 'friends-bulk', { accountId: 'a1', kind: 'tool', done: 2, total: 5, running: true, note: null });
    await notice.filter({ hasText: 'Đang thu hồi lời mời do tool gửi: 2/5…' }).waitFor();
    expect(await tool.isDisabled()).toBe(true);
    expect(await zalo.isDisabled()).toBe(true);
    await notice.locator('button', { hasText: 'Dừng' }).click();
    expect((await calls(page, 'friend_bulk_cancel')).map((c) => c.args)).toEqual([{ accountId: 'a1' }]);
    await emit(page, 'friends-bulk', { accountId: 'a2', kind: 'tool', done: 9, total: 9, running: false, note: null });
    expect(await notice.count()).toBe(1);
    await emit(page, 'friends-bulk', { accountId: 'a1', kind: 'tool', done: 5, total: 5, running: false, note: null });
    await notice.waitFor({ state: 'detached' });
    expect(await zalo.isDisabled()).toBe(false);
  });

  test('settings: lower bounds at once, dirty state, preview after 300 ms, drafts survive a reload, save shows the core answer', async () => {
    const { page } = await openFriends();
    const perDay = page.locator('label', { hasText: 'Tối đa mỗi ngày' }).locator('input');
    const gap = page.locator('label', { hasText: 'Giãn cách (giây)' }).locator('input');
    const saveButton = page.locator('button', { hasText: 'Lưu cài đặt' });
    await page.clock.runFor(400);
    await page.locator('.friends-settings .muted.small', { hasText: 'Xem trước: mẫu: Chào {name}' }).waitFor();
    expect(await saveButton.isDisabled()).toBe(true);

    await perDay.fill('');
    expect(await perDay.inputValue()).toBe('1');
    await gap.fill('5');
    expect(await gap.inputValue()).toBe('20');
    await page.locator('.friends-settings .muted.small', { hasText: 'Có thay đổi chưa lưu' }).waitFor();
    expect(await summary(page)).toMatch(/^Hôm nay đã gửi 0\/1 /);
    await gap.fill('90');
    await perDay.fill('20');
    expect(await saveButton.isDisabled()).toBe(true);

    const greeting = page.locator('label', { hasText: 'Lời chào (tối đa 150 ký tự' }).locator('textarea');
    const previews = (await calls(page, 'friend_preview_message')).length;
    await greeting.fill('Xin chào {name}');
    await page.clock.runFor(200);
    await greeting.fill('Xin chào {name} nhé');
    await page.clock.runFor(299);
    expect((await calls(page, 'friend_preview_message')).length).toBe(previews);
    await page.clock.runFor(2);
    await page.locator('.friends-settings .muted.small', { hasText: 'Xem trước: mẫu: Xin chào {name} nhé' }).waitFor();
    expect((await calls(page, 'friend_preview_message')).slice(previews).map((c) => c.args.template)).toEqual([
      'Xin chào {name} nhé',
    ]);

    await emit(page, 'friends-changed');
    await page.waitForFunction(() => window.__mock.state.calls.filter((c) => c.cmd === 'friend_list').length >= 2);
    expect(await greeting.inputValue()).toBe('Xin chào {name} nhé');

    await perDay.fill('500');
    await page.locator('.toggle', { hasText: 'Tự động gửi lời mời' }).click();
    await saveButton.click();
    await toastWithin(page, 'Đã lưu. Tool sẽ tự gửi lời mời theo nhịp đã đặt khi cửa sổ Zalo đang mở.');
    expect(await perDay.inputValue()).toBe('200');
    expect(await saveButton.isDisabled()).toBe(true);
    expect((await calls(page, 'friend_save_settings'))[0].args).toEqual({
      accountId: 'a1',
      settings: settings({ enabled: true, perDay: 500, message: 'Xin chào {name} nhé' }),
    });
    expect(await summary(page)).toContain(' · tự động gửi đang bật · tự động thu hồi đang bật');
  });

  test('sent today is the figure the daily cap reads, which the settings draft never carries', async () => {
    // Two invitations sent today were requeued or deleted since: one row is left, the cap reads 3.
    const { page } = await openFriends({
      requests: [request('r1', 'An', 'sent', { sentAt: MIDNIGHT + 60 })],
      sentToday: 3,
    });
    expect(await summary(page)).toMatch(/^Hôm nay đã gửi 3\/20 · /);
    await mutate(page, (state) => {
      state.data.sentToday = 20;
    });
    await emit(page, 'friends-changed');
    await page.locator('.friends-list > .muted.small', { hasText: 'Hôm nay đã gửi 20/20' }).waitFor();
    const saveButton = page.locator('button', { hasText: 'Lưu cài đặt' });
    expect(await saveButton.isDisabled()).toBe(true);
    await page.locator('.toggle', { hasText: 'Tự động gửi lời mời' }).click();
    await saveButton.click();
    await toastWithin(page, 'Đã lưu. Tool sẽ tự gửi lời mời');
    expect((await calls(page, 'friend_save_settings'))[0].args.settings).toEqual(settings({ enabled: true }));
    expect(await summary(page)).toMatch(/^Hôm nay đã gửi 20\/20 · /);
  });

  test('a member file without a group opens the group chooser; the chosen group goes with later imports', async () => {
    const { page } = await openFriends({
      groups: [
        { id: 'g1', name: 'Chợ Đêm', hidden: false },
        { id: 'h:x', name: 'Ẩn', hidden: false },
        { id: 'g2', name: 'Nhóm kín', hidden: true },
      ],
    });
    await setDialog(page, '/home/u/members_old.csv');
    await page.locator('button', { hasText: 'Nhập file thành viên…' }).click();
    await toastWithin(page, 'File này không ghi nhóm (xuất từ bản cũ)');
    const chooser = page.locator('label', { hasText: 'File không ghi nhóm, chọn nhóm nguồn rồi nhập lại' }).locator('select');
    expect(await chooser.locator('option').allInnerTexts()).toEqual(['— chọn nhóm —', 'Chợ Đêm']);
    await chooser.selectOption('g1');
    await page.locator('button', { hasText: 'Nhập file thành viên…' }).click();
    await toastWithin(page, 'Nhóm "Chợ Đêm": thêm 3 người, 1 đã có trong danh sách, bỏ qua dòng của chính bạn');
    expect((await calls(page, 'friend_import')).map((c) => c.args)).toEqual([
      { accountId: 'a1', path: '/home/u/members_old.csv', groupId: null, groupName: null },
      { accountId: 'a1', path: '/home/u/members_old.csv', groupId: 'g1', groupName: 'Chợ Đêm' },
    ]);
    expect(await chooser.count()).toBe(1);
    await chooser.selectOption('');
    await chooser.waitFor({ state: 'detached' });

    await setDialog(page, '/home/u/phones.csv');
    await page.locator('button', { hasText: '📱 Nhập CSV số điện thoại…' }).click();
    await toastWithin(page, 'Thêm 2 số điện thoại vào hàng chờ, bỏ 1 dòng không phải số hợp lệ. Mỗi lời mời');
    await setDialog(page, null);
    const before = (await calls(page, 'friend_import_phones')).length;
    await page.locator('button', { hasText: '📱 Nhập CSV số điện thoại…' }).click();
    await page.waitForFunction(() => window.__mock.state.calls.filter((c) => c.cmd === 'shell_open_dialog').length >= 4);
    expect((await calls(page, 'friend_import_phones')).length).toBe(before);
  });
});

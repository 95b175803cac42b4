import { toastWithin, useBrowser } from './harness.js';
import { account, calls, contact, emit, hold, release, serve, setDialog } from '../stand-in.js';

const open = useBrowser();

const COMMANDS = {
  list_contacts: (a, d) => d.contacts,
  account_overview: () => ({ syncedAt: null }),
  refresh_threads: (a, d) => d.contacts,
  list_templates: () => [],
  import_member_targets: () => [{ uid: 'm1', name: 'Hoa', groupId: 'g1', groupName: 'Nhóm Một' }],
  export_conversation: (a, d) => {
    const r = d.results[a.targetId];
    if (typeof r === 'string') throw r;
    return r;
  },
  export_group_members: (a, d) => d.members[a.targetId],
  cancel_export: () => null,
  cancel_members_export: () => null,
  shell_open_path: () => null,
  shell_reveal_item: () => {
    throw 'Không tìm thấy tệp';
  },
};

async function openContacts(data) {
  const o = await open({ accounts: [account('a1', 'Shop A', 'logged_in')] });
  await o.page.locator('.tabs button').first().waitFor();
  await serve(o.page, COMMANDS, { results: {}, members: {}, ...data });
  await o.page.locator('.tabs button', { hasText: 'Danh bạ' }).click();
  await o.page.locator('.list li').first().waitFor();
  return o;
}

// Lets the held answers of `cmd` go and holds the next ones again, in one step of the page.
const step = (page, cmd) =>
  page.evaluate((c) => {
    window.__mock.release(c);
    window.__mock.state.hold[c] = true;
  }, cmd);

const pane = (page) => page.locator('.compose .compose-body');
const select = (page, name) =>
  page.locator('.list li').filter({ has: page.locator('.name').getByText(name, { exact: true }) }).click();

describe('conversation export', () => {
  test('three targets one after another, progress, results, a remembered folder; imported entries are never targets', async () => {
    const { page } = await openContacts({
      contacts: [contact('u1', 'An'), contact('u2', 'Bình'), contact('g1', 'Nhóm Một', { kind: 'group' })],
      results: {
        u1: { html: '/out/An_2025-06-01_1000/conversation.html', messages: 12, images: 3, failedImages: 1, firstTs: null, lastTs: 1748746800000 },
        u2: 'Hội thoại không có tin nhắn nào (hoặc chưa tải được)',
        g1: { html: '/out/Nhom/conversation.html', messages: 4, images: 0, failedImages: 0, firstTs: 1748746800000, lastTs: 1748750400000 },
      },
    });
    await setDialog(page, '/home/u/members.csv');
    await page.locator('details.menu > summary').click();
    await page.locator('.menu-items button', { hasText: '📄 Thêm thành viên' }).click();
    await toastWithin(page, 'Đã thêm 1 thành viên từ file');
    await page.locator('.list .seg[role=tablist] button', { hasText: 'Tất cả' }).click();
    for (const n of ['An', 'Bình', 'Nhóm Một']) await select(page, n);

    await page.locator('.action-seg button', { hasText: 'Xuất hội thoại' }).click();
    expect(await pane(page).locator('h3').innerText()).toBe('Xuất hội thoại (3 hội thoại, lần lượt)');
    expect(await pane(page).locator('.muted.small').first().innerText()).toBe(
      'Chọn bạn bè hoặc nhóm ở danh sách bên trái. Tool mở hội thoại trong cửa sổ Zalo, cuộn lên để tải lịch sử, rồi lưu thành conversation.html (xem như khung chat, có ảnh) trong một thư mục con cho mỗi hội thoại. Ảnh lưu ở images/. Không thao tác trong Zalo khi đang xuất.',
    );
    const start = pane(page).locator('button.primary', { hasText: 'Xuất' });
    expect(await start.innerText()).toBe('Xuất 3 hội thoại');
    expect(await start.isDisabled()).toBe(true); // no folder yet

    await setDialog(page, null);
    await pane(page).locator('button', { hasText: 'Chọn…' }).click();
    expect(await pane(page).locator('input[readonly]').inputValue()).toBe('');
    await setDialog(page, '/out');
    await pane(page).locator('input[readonly]').click();
    await page.waitForFunction(() => localStorage.getItem('torvane:export_dir') === '/out');
    expect(await pane(page).locator('input[readonly]').inputValue()).toBe('/out');

    const max = pane(page).locator('input[type=number]');
    await max.fill('0');
    expect(await max.inputValue()).toBe('1');
    await max.fill('60000');
    await pane(page).locator('label', { hasText: 'Lưu cả ảnh trong hội thoại' }).click();

    await hold(page, 'export_conversation');
    await start.click();
    const line = pane(page).locator('.export-progress .muted.small');
    await line.filter({ hasText: 'An: Đang mở cửa sổ Zalo…' }).waitFor();
    expect(await pane(page).locator('button.primary', { hasText: 'Đang xuất…' }).isDisabled()).toBe(true);
    expect(await pane(page).locator('.export-progress .bar').count()).toBe(0);
    await emit(page, 'export-progress', { phase: 'images', done: 1, total: 3, note: null });
    await line.filter({ hasText: 'An: Đang lưu ảnh 1/3…' }).waitFor();
    expect(await pane(page).locator('.bar-done').evaluate((e) => e.style.width)).toBe('33%');

    await step(page, 'export_conversation');
    await line.filter({ hasText: 'Bình: Đang mở cửa sổ Zalo…' }).waitFor();
    await step(page, 'export_conversation');
    await line.filter({ hasText: 'Nhóm Một: Đang mở cửa sổ Zalo…' }).waitFor();
    await step(page, 'export_conversation');
    await toastWithin(page, 'Đã xuất 2/3 hội thoại');
    expect(await pane(page).locator('.export-progress').count()).toBe(0);

    expect((await calls(page, 'export_conversation')).map((c) => c.args)).toEqual(
      ['u1', 'u2', 'g1'].map((id, i) => ({
        accountId: 'a1', targetId: id, targetName: ['An', 'Bình', 'Nhóm Một'][i], outDir: '/out',
        maxMessages: 60000, withImages: false,
      })),
    );
    const results = pane(page).locator('.export-result, .notice.err');
    expect(await results.allInnerTexts()).toEqual([
      expect.stringContaining('An · 12 tin nhắn, 3 ảnh, 1 ảnh lỗi'),
      'Bình: Hội thoại không có tin nhắn nào (hoặc chưa tải được)',
      expect.stringContaining('Nhóm Một · 4 tin nhắn · từ '),
    ]);
    const first = pane(page).locator('.export-result').first();
    expect(await first.innerText()).not.toContain(' · từ ');
    expect(await first.locator('.ellipsis').getAttribute('title')).toBe('/out/An_2025-06-01_1000/conversation.html');
    await first.locator('button', { hasText: 'Mở conversation.html' }).click();
    await first.locator('button', { hasText: 'Mở thư mục' }).click();
    await toastWithin(page, 'Không tìm thấy tệp');
    expect((await calls(page, 'shell_open_path')).map((c) => c.args)).toEqual([
      { path: '/out/An_2025-06-01_1000/conversation.html' },
    ]);

    // The folder comes back in the other pane.
    await page.locator('.action-seg button', { hasText: 'Xuất thành viên nhóm' }).click();
    expect(await pane(page).locator('input[readonly]').inputValue()).toBe('/out');
  });

  test('cancelling during the second of three: the third never starts', async () => {
    const { page } = await openContacts({
      contacts: [contact('u1', 'An'), contact('u2', 'Bình'), contact('u3', 'Cúc')],
      results: {
        u1: { html: '/o/a.html', messages: 1, images: 0, failedImages: 0, firstTs: null, lastTs: null },
        u2: 'Đã huỷ xuất hội thoại',
        u3: { html: '/o/c.html', messages: 1, images: 0, failedImages: 0, firstTs: null, lastTs: null },
      },
    });
    await page.evaluate(() => localStorage.setItem('torvane:export_dir', '/o'));
    for (const n of ['An', 'Bình', 'Cúc']) await select(page, n);
    await page.locator('.action-seg button', { hasText: 'Xuất hội thoại' }).click();
    await hold(page, 'export_conversation');
    await pane(page).locator('button.primary', { hasText: 'Xuất 3 hội thoại' }).click();
    await step(page, 'export_conversation');
    await pane(page).locator('.export-progress', { hasText: 'Bình:' }).waitFor();
    await pane(page).locator('button', { hasText: 'Huỷ' }).click();
    await step(page, 'export_conversation');
    await toastWithin(page, 'Đã dừng sau 1 hội thoại');
    expect((await calls(page, 'export_conversation')).map((c) => c.args.targetId)).toEqual(['u1', 'u2']);
    expect(await calls(page, 'cancel_export')).toHaveLength(1);
    expect(await pane(page).locator('.notice.err').innerText()).toBe('Bình: Đã huỷ xuất hội thoại');
  });

  test('a run goes on after its pane is left and still toasts its summary', async () => {
    const ok = { html: '/o/x.html', messages: 1, images: 0, failedImages: 0, firstTs: null, lastTs: null };
    const { page } = await openContacts({
      contacts: [contact('u1', 'An'), contact('u2', 'Bình')],
      results: { u1: ok, u2: ok },
    });
    await page.evaluate(() => localStorage.setItem('torvane:export_dir', '/o'));
    await select(page, 'An');
    await select(page, 'Bình');
    await page.locator('.action-seg button', { hasText: 'Xuất hội thoại' }).click();
    await hold(page, 'export_conversation');
    await pane(page).locator('button.primary', { hasText: 'Xuất 2 hội thoại' }).click();
    await page.waitForFunction(() => window.__mock.state.held.length === 1);
    await page.locator('.action-seg button', { hasText: 'Gửi tin' }).click();
    await release(page, 'export_conversation');
    await toastWithin(page, 'Đã xuất 2/2 hội thoại');
    expect((await calls(page, 'export_conversation')).map((c) => c.args.targetId)).toEqual(['u1', 'u2']);
  });
});

describe('group-member export', () => {
  test('only groups are targets; friends are named in the note; member progress without a name prefix', async () => {
    const { page } = await openContacts({
      contacts: [contact('u1', 'An'), contact('u2', 'Bình'), contact('g1', 'Nhóm Một', { kind: 'group' })],
      members: { g1: { csv: '/o/members_Nhom_Mot.csv', members: 40, withIds: 0, idOnly: 0, total: 250, restricted: true } },
    });
    await page.evaluate(() => localStorage.setItem('torvane:export_dir', '/o'));
    await select(page, 'An');
    await select(page, 'Bình');
    await page.locator('.action-seg button', { hasText: 'Xuất thành viên nhóm' }).click();
    expect(await pane(page).locator('h3').innerText()).toBe('Xuất thành viên nhóm');
    expect(await pane(page).locator('button.primary', { hasText: 'Xuất thành viên' }).isDisabled()).toBe(true);
    const note = 'Đang bỏ qua 2 bạn bè đã chọn (chỉ nhóm mới có danh sách thành viên).';
    await pane(page).locator('.muted.small', { hasText: note }).waitFor();

    await select(page, 'Nhóm Một');
    expect(await pane(page).locator('h3').innerText()).toBe('Xuất thành viên nhóm "Nhóm Một"');
    const start = pane(page).locator('button.primary', { hasText: 'Xuất thành viên' });
    expect(await start.innerText()).toBe('Xuất thành viên');
    await pane(page).locator('label', { hasText: 'Lấy cả User ID' }).click();
    await hold(page, 'export_group_members');
    await start.click();
    const line = pane(page).locator('.export-progress .muted.small');
    await line.filter({ hasText: 'Đang đọc tên…' }).waitFor();
    await emit(page, 'bridge-event', { accountId: 'a2', kind: 'members-progress', payload: { phase: 'ids', done: 3, total: 40 } });
    await line.filter({ hasText: /^Đang đọc tên và ID 3\/40 thành viên…$/ }).waitFor();
    await emit(page, 'bridge-event', { accountId: 'a1', kind: 'other', payload: { phase: 'done', done: 0, total: 0 } });
    await step(page, 'export_group_members');
    await toastWithin(page, 'Đã xuất thành viên 1/1 nhóm');
    expect((await calls(page, 'export_group_members')).map((c) => c.args)).toEqual([
      { accountId: 'a1', targetId: 'g1', targetName: 'Nhóm Một', outDir: '/o', withIds: false },
    ]);
    const result = pane(page).locator('.export-result');
    expect(await result.locator('div').first().innerText()).toBe(
      'Nhóm Một · 40 thành viên (nhóm có 250) · cộng đồng ẩn danh sách với người không quản trị',
    );
    expect(await result.locator('.err').count()).toBe(1);
    expect(await result.locator('button.primary').innerText()).toBe('Mở file CSV');
  });
});

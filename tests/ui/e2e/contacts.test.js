import { nextDialog, toastWithin, useBrowser } from './harness.js';
import { account, calls, contact, data, emit, failures, mutate, release, serve, setDialog } from '../stand-in.js';

const open = useBrowser();

const NOW = Math.floor(Date.now() / 1000);

const stored = () => [
  contact('u1', 'An Nguyễn', { lastMsgAt: NOW - 120, unread: 150, avatar: 'ftp://x/a.png' }),
  contact('u2', 'Bình', { pinned: true }),
  contact('u3', 'Cường', { lastMsgAt: NOW - 30, tags: ['VIP'], avatar: 'data:image/gif;base64,R0lGODlhAQABAAAAACw=' }),
  contact('g1', 'Nhóm Bán Hàng', { kind: 'group', lastMsgAt: NOW - 3600, excluded: true, hidden: true }),
  contact('u4', 'Dũng', {}),
];

// The core's contact commands over data.contacts, with the calls' effects.
const COMMANDS = {
  list_contacts: (a, d) => d.contacts,
  account_overview: (a, d) => ({ syncedAt: d.syncedAt }),
  refresh_threads: (a, d) => d.contacts,
  set_contacts_tag: (a, d) => {
    if (a.tag.length > 40) throw 'Tên nhãn phải từ 1 đến 40 ký tự';
    let n = 0;
    for (const c of d.contacts) {
      if (!a.ids.includes(c.id)) continue;
      const has = c.tags.includes(a.tag);
      if (a.add && !has) c.tags.push(a.tag);
      if (!a.add && has) c.tags = c.tags.filter((t) => t !== a.tag);
      if (a.add !== has) n += 1;
    }
    return n;
  },
  set_contacts_excluded: (a, d) => {
    for (const c of d.contacts) if (a.ids.includes(c.id)) c.excluded = a.excluded;
    return a.ids.length;
  },
  import_member_targets: (a, d) => d.members,
  import_phone_targets: (a, d) => d.phones,
  list_templates: () => [],
};

async function openContacts(initial = {}, fixture = {}) {
  const o = await open({ accounts: [account('a1', 'Shop A', 'logged_in')], ...fixture });
  await o.page.locator('.tabs button').first().waitFor();
  await serve(o.page, COMMANDS, { contacts: stored(), syncedAt: null, ...initial });
  await o.page.locator('.tabs button', { hasText: 'Danh bạ' }).click();
  await o.page.locator('.list li').first().waitFor();
  return o;
}

const names = (page) => page.locator('.list li .name').allInnerTexts();

async function menu(page, label) {
  await page.locator('details.menu > summary').click();
  await page.locator('.menu-items button', { hasText: label }).click();
}

describe('contacts list', () => {
  test('order, search, filters, row parts and the summary line', async () => {
    const { page } = await openContacts({ syncedAt: 1748746800 });
    // Pinned first, then the latest message, then names without a time in Vietnamese order.
    expect(await names(page)).toEqual(['Bình', 'Cường', 'An Nguyễn', 'Nhóm Bán Hàng', 'Dũng']);
    expect(await page.locator('.list .muted.small').innerText()).toBe(
      `4 bạn bè · 1 nhóm · 1 loại trừ · đã chọn 0 người nhận · đồng bộ lúc ${await page.evaluate(
        () => new Date(1748746800000).toLocaleString('vi-VN', { timeZone: 'Asia/Ho_Chi_Minh', hour12: false }),
      )}`,
    );
    // A signed-in account asks for its stored list and a silent refresh, once each.
    expect(await calls(page, 'refresh_threads')).toHaveLength(1);
    expect(await calls(page, 'list_contacts')).toHaveLength(1);

    const an = page.locator('.list li', { hasText: 'An Nguyễn' });
    expect(await an.locator('.unread').innerText()).toBe('99+');
    expect(await an.locator('.unread').getAttribute('title')).toBe('150 tin chưa đọc');
    expect(await an.locator('.avatar-ph').count()).toBe(1);
    expect(await an.locator('.when').innerText()).toBe('2 phút');
    await an.locator('.when').hover();
    expect(await an.locator('.when').getAttribute('title')).toBe(
      await page.evaluate(
        (t) => new Date(t * 1000).toLocaleString('vi-VN', { timeZone: 'Asia/Ho_Chi_Minh', hour12: false }),
        NOW - 120,
      ),
    );
    expect(await page.locator('.list li', { hasText: 'Nhóm Bán Hàng' }).locator('.when').innerText()).toBe('1 giờ');
    const cuong = page.locator('.list li', { hasText: 'Cường' });
    expect(await cuong.locator('img').getAttribute('referrerpolicy')).toBe('no-referrer');
    expect(await cuong.locator('.tag').allInnerTexts()).toEqual(['🏷 VIP']);
    const group = page.locator('.list li', { hasText: 'Nhóm Bán Hàng' });
    expect(await group.locator('.tag').allInnerTexts()).toEqual(['nhóm', '⛔ loại trừ']);
    expect(await group.locator('.lock').count()).toBe(1);
    expect(await page.locator('.list li', { hasText: 'Dũng' }).locator('.when').getAttribute('title')).toBe(
      'Chưa thấy trong danh sách tin nhắn',
    );

    // Case and runs of blanks do not matter; accents do.
    // The list follows the search box a moment after the key.
    await page.getByPlaceholder('🔍 Tìm theo tên…').fill('  an   NGUYỄN ');
    await expect.poll(() => names(page)).toEqual(['An Nguyễn']);
    await page.getByPlaceholder('🔍 Tìm theo tên…').fill('nguyen');
    await expect.poll(() => page.locator('.list li.empty').allInnerTexts()).toEqual([
      'Không có bạn bè hoặc nhóm nào khớp bộ lọc.',
    ]);
    await page.getByPlaceholder('🔍 Tìm theo tên…').fill('');
    await expect.poll(() => names(page)).toHaveLength(5);

    // Order by name keeps the core's order.
    await page.locator('select[title="Thứ tự danh sách"]').selectOption('name');
    expect(await names(page)).toEqual(['An Nguyễn', 'Bình', 'Cường', 'Nhóm Bán Hàng', 'Dũng']);

    const tagSelect = page.locator('select[title="Lọc theo nhãn"]');
    expect(await tagSelect.locator('option').allInnerTexts()).toEqual(['Mọi nhãn', '🏷 VIP', '⛔ Loại trừ (1)']);
    await tagSelect.selectOption('__excluded');
    expect(await names(page)).toEqual(['Nhóm Bán Hàng']);
    await tagSelect.selectOption('');
    await page.locator('.list .seg[role=tablist] button', { hasText: 'Nhóm' }).first().click();
    expect(await names(page)).toEqual(['Nhóm Bán Hàng']);

    // Selecting the visible rows keeps hidden selections; the summary counts people and groups.
    await page.locator('.seg button', { hasText: 'Chọn 1 đang hiện' }).click();
    await page.locator('.list .seg[role=tablist] button', { hasText: 'Bạn bè' }).click();
    await page.locator('.list li', { hasText: 'Bình' }).click();
    expect(await page.locator('.list li.sel .name').allInnerTexts()).toEqual(['Bình']);
    expect(await page.locator('.list .muted.small').innerText()).toContain('đã chọn 1 người, 1 nhóm');
    expect(await page.locator('.seg button', { hasText: 'Bỏ chọn' }).innerText()).toBe('Bỏ chọn 1');
  });

  test('no stored contact: the empty row; a failing refresh is toasted only when asked for', async () => {
    const { page } = await openContacts(
      { contacts: [] },
      { fail: { refresh_threads: 'Chưa mở cửa sổ Zalo của tài khoản này' } },
    );
    expect(await page.locator('.list li.empty').allInnerTexts()).toEqual([
      'Chưa có dữ liệu. Đăng nhập Zalo cho tài khoản này rồi bấm "Đồng bộ từ Zalo".',
    ]);
    expect(await page.locator('.list .muted.small').innerText()).toBe(
      '0 bạn bè · 0 nhóm · đã chọn 0 người nhận · chưa đồng bộ lần nào',
    );
    expect(await page.locator('.toast').count()).toBe(0);
    expect(await calls(page, 'list_contacts')).toHaveLength(1);
    await page.locator('button[title="Đọc lại thứ tự, số tin chưa đọc và ghim từ Zalo"]').click();
    await toastWithin(page, 'Chưa mở cửa sổ Zalo của tài khoản này');

    // A sync (here: the contacts-changed event) reloads the list.
    await mutate(page, (state) => {
      state.data.contacts = [{ id: 'u9', kind: 'friend', name: 'Mới', tags: [], pinned: false, unread: 0, lastMsgAt: null, excluded: false, hidden: false }];
    });
    await emit(page, 'contacts-changed', { accountId: 'a1', friends: 1, groups: 0, auto: false });
    await page.locator('.list li .name', { hasText: 'Mới' }).waitFor();
  });
});

describe('opening a signed-in account', () => {
  // The refresh re-reads pins from Zalo: here it pins "Dũng", which then comes first.
  const refreshed = () => stored().map((c) => (c.id === 'u4' ? { ...c, pinned: true } : c));
  const commands = { ...COMMANDS, refresh_threads: (a, d) => d.refreshed };

  test('the stored list shows at once; the refresh replaces it when it answers', async () => {
    const { page } = await open({
      accounts: [account('a1', 'Shop A', 'logged_in')],
      hold: { refresh_threads: true },
    });
    await page.locator('.tabs button').first().waitFor();
    await serve(page, commands, { contacts: stored(), refreshed: refreshed(), syncedAt: null });
    await page.locator('.tabs button', { hasText: 'Danh bạ' }).click();
    await expect.poll(() => names(page)).toEqual(['Bình', 'Cường', 'An Nguyễn', 'Nhóm Bán Hàng', 'Dũng']);
    expect(await page.locator('.list .muted.small').innerText()).toMatch(/^4 bạn bè · 1 nhóm/);
    expect(await page.locator('.list li.empty').count()).toBe(0);
    const [list, refresh] = [await calls(page, 'list_contacts'), await calls(page, 'refresh_threads')];
    expect([list.length, refresh.length, refresh[0].end]).toEqual([1, 1, null]);
    expect(await page.locator('button[title="Đọc lại thứ tự, số tin chưa đọc và ghim từ Zalo"]').innerText()).toContain(
      'Đang đọc…',
    );

    await release(page, 'refresh_threads');
    await expect.poll(() => names(page)).toEqual(['Bình', 'Dũng', 'Cường', 'An Nguyễn', 'Nhóm Bán Hàng']);
  });

  test('a stored list that answers after the refresh does not replace it', async () => {
    const { page } = await open({
      accounts: [account('a1', 'Shop A', 'logged_in')],
      hold: { list_contacts: true },
    });
    await page.locator('.tabs button').first().waitFor();
    await serve(page, commands, { contacts: stored(), refreshed: refreshed(), syncedAt: null });
    await page.locator('.tabs button', { hasText: 'Danh bạ' }).click();
    await expect.poll(() => names(page)).toEqual(['Bình', 'Dũng', 'Cường', 'An Nguyễn', 'Nhóm Bán Hàng']);
    await release(page, 'list_contacts');
    await expect.poll(async () => (await calls(page, 'account_overview')).length).toBe(1);
    expect(await names(page)).toEqual(['Bình', 'Dũng', 'Cường', 'An Nguyễn', 'Nhóm Bán Hàng']);

    // A later reload (a sync) takes the stored list again.
    await emit(page, 'contacts-changed', { accountId: 'a1', friends: 4, groups: 1, auto: false });
    await expect.poll(() => names(page)).toEqual(['Bình', 'Cường', 'An Nguyễn', 'Nhóm Bán Hàng', 'Dũng']);
  });
});

describe('recipients from files', () => {
  test('members and phones: duplicates skipped, kind filter, selection, storage; removal', async () => {
    const { page } = await openContacts({
      members: [
        { uid: 'u2', name: 'Bình', groupId: 'g1', groupName: 'Nhóm Bán Hàng' },
        { uid: 'm1', name: '', groupId: 'g1', groupName: 'Nhóm Bán Hàng' },
        { uid: 'm2', name: 'Hoa', groupId: 'g1', groupName: 'Nhóm Bán Hàng' },
      ],
      phones: {
        targets: [
          { phone: '0912345678', name: '' },
          { phone: '0987654321', name: 'Lan' },
        ],
        invalid: 2,
      },
    });
    await setDialog(page, '/home/u/members_x.csv');
    await menu(page, '📄 Thêm thành viên nhóm từ file members_*.csv…');
    await toastWithin(page, 'Đã thêm 2 thành viên từ file, bỏ qua 1 người đã có trong danh sách');
    expect((await calls(page, 'import_member_targets')).map((c) => c.args)).toEqual([
      { path: '/home/u/members_x.csv' },
    ]);
    expect(await page.locator('.list .seg[role=tablist] button.active').first().innerText()).toBe(
      'Thành viên nhóm (2)',
    );
    expect(await page.locator('.list li.sel .name').allInnerTexts()).toEqual(['Hoa', 'm1']);
    expect(await page.locator('.list li', { hasText: 'Hoa' }).locator('.tag').getAttribute('title')).toBe(
      'Thành viên nhóm "Nhóm Bán Hàng", gửi riêng qua nhóm này',
    );

    await setDialog(page, '/home/u/phones.csv');
    await menu(page, '📱 Thêm người nhận theo số điện thoại từ CSV…');
    await toastWithin(page, 'Đã thêm 2 số điện thoại từ file, bỏ 2 dòng không phải số hợp lệ. Zalo giới hạn');
    // The same file again: every number is already there.
    await menu(page, '📱 Thêm người nhận theo số điện thoại từ CSV…');
    await toastWithin(
      page,
      'Đã thêm 0 số điện thoại từ file, 2 số đã có, bỏ 2 dòng không phải số hợp lệ. Zalo giới hạn tìm theo số, xem mục Giờ gửi an toàn.',
    );
    expect(await page.locator('.list .seg[role=tablist] button.active').first().innerText()).toBe(
      'Số điện thoại (2)',
    );
    expect(await page.locator('.list li', { hasText: 'Lan' }).locator('.tag').innerText()).toBe('📱 0987654321');

    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('torvane:imported_members:a1')));
    expect(saved.map((e) => [e.id, e.kind, e.name])).toEqual([
      ['m1', 'member', 'm1'],
      ['m2', 'member', 'Hoa'],
      ['p:0912345678', 'phone', '0912345678'],
      ['p:0987654321', 'phone', 'Lan'],
    ]);
    expect(Object.keys(saved[0])).toEqual([
      'accountId', 'id', 'kind', 'name', 'avatar', 'source', 'hidden', 'raw', 'pinned', 'unread',
      'lastMsgAt', 'excluded', 'tags', 'viaGroupId', 'viaGroupName',
    ]);
    expect(saved[2].phone).toBe('0912345678');

    // A fresh screen reads them back from storage.
    await page.locator('.tabs button', { hasText: 'Zalo' }).click();
    await page.locator('.tabs button', { hasText: 'Danh bạ' }).click();
    await page.locator('.list .seg[role=tablist] button', { hasText: 'Thành viên nhóm (2)' }).waitFor();
    expect(await page.locator('.list .muted.small').innerText()).toContain(' · 4 từ file');

    await menu(page, 'Xoá 4 người từ file');
    await page.locator('.list .seg[role=tablist] button', { hasText: 'Thành viên nhóm' }).waitFor({ state: 'detached' });
    expect(await page.locator('.list .seg[role=tablist] button', { hasText: 'Số điện thoại' }).count()).toBe(0);
    expect(await page.locator('.list .seg[role=tablist] button.active').first().innerText()).toBe('Tất cả');
    expect(await page.evaluate(() => localStorage.getItem('torvane:imported_members:a1'))).toBe(null);
  });

  test('a cancelled dialog does nothing; an empty member file and a refused file are toasted', async () => {
    const { page } = await openContacts({ members: [] });
    await setDialog(page, null);
    await menu(page, '📄 Thêm thành viên nhóm từ file members_*.csv…');
    await page.waitForTimeout(100);
    expect(await calls(page, 'import_member_targets')).toEqual([]);
    expect(await page.locator('.toast').count()).toBe(0);

    await setDialog(page, '/tmp/m.csv');
    await menu(page, '📄 Thêm thành viên nhóm từ file members_*.csv…');
    await toastWithin(page, 'File không có dòng nào có User ID');
    const refused = 'File này không ghi nhóm (xuất từ bản cũ). Xuất lại danh sách thành viên rồi nhập lại';
    await failures(page, { import_member_targets: refused });
    await menu(page, '📄 Thêm thành viên nhóm từ file members_*.csv…');
    await toastWithin(page, refused);
    expect(await page.locator('.list .seg[role=tablist] button.active').first().innerText()).toBe('Tất cả');
  });
});

describe('tags and exclusion', () => {
  test('only stored contacts are tagged; the name is trimmed; a refusal is toasted', async () => {
    const { page } = await openContacts({
      members: [{ uid: 'm1', name: 'Hoa', groupId: 'g1', groupName: 'Nhóm' }],
    });
    await setDialog(page, '/tmp/m.csv');
    await menu(page, '📄 Thêm thành viên nhóm từ file members_*.csv…');
    await toastWithin(page, 'Đã thêm 1 thành viên từ file');
    // Only an imported entry is selected: no tag or exclusion items.
    await page.locator('details.menu > summary').click();
    expect(await page.locator('.menu-items button').allInnerTexts()).toEqual([
      '📄 Thêm thành viên nhóm từ file members_*.csv…',
      '📱 Thêm người nhận theo số điện thoại từ CSV…',
      'Xoá 1 người từ file',
    ]);
    await page.locator('details.menu > summary').click();

    await page.locator('.list .seg[role=tablist] button', { hasText: 'Tất cả' }).click();
    await page.locator('.list li', { hasText: 'Dũng' }).click();
    await page.locator('.list li', { hasText: 'Cường' }).click();
    const dialog = nextDialog(page, '  Khách quen ');
    await menu(page, '🏷 Gán nhãn cho 2 đã chọn…');
    expect(await dialog).toMatchObject({ type: 'prompt', message: 'Tên nhãn gán cho các liên hệ đã chọn', defaultValue: '' });
    await toastWithin(page, 'Đã gán nhãn "Khách quen" cho 2 liên hệ');
    expect((await calls(page, 'set_contacts_tag')).map((c) => c.args)).toEqual([
      { accountId: 'a1', ids: ['u3', 'u4'], tag: 'Khách quen', add: true },
    ]);
    expect(await page.locator('.list li', { hasText: 'Dũng' }).locator('.tag').allInnerTexts()).toEqual(['🏷 Khách quen']);

    // With a tag filter the prompt is pre-filled and the remove item appears.
    await page.locator('select[title="Lọc theo nhãn"]').selectOption('Khách quen');
    await page.locator('details.menu > summary').click();
    expect(await page.locator('.menu-items button').allInnerTexts()).toContain(
      'Bỏ nhãn "Khách quen" khỏi 2 đã chọn',
    );
    await page.locator('details.menu > summary').click();
    const long = nextDialog(page, 'x'.repeat(41));
    await menu(page, '🏷 Gán nhãn cho 2 đã chọn…');
    expect((await long).defaultValue).toBe('Khách quen');
    await toastWithin(page, 'Tên nhãn phải từ 1 đến 40 ký tự');

    await menu(page, 'Bỏ nhãn "Khách quen" khỏi 2 đã chọn');
    await toastWithin(page, 'Đã bỏ nhãn "Khách quen" khỏi 2 liên hệ');

    const cancelled = nextDialog(page, null);
    await menu(page, '🏷 Gán nhãn cho 2 đã chọn…');
    await cancelled;
    expect((await calls(page, 'set_contacts_tag')).length).toBe(3);
  });

  test('exclude and include again; a failure keeps the data and is toasted', async () => {
    const { page } = await openContacts();
    await page.locator('.list li', { hasText: 'Dũng' }).click();
    await menu(page, '⛔ Loại trừ 1 đã chọn');
    await toastWithin(page, 'Đã loại trừ 1 liên hệ: không bao giờ gửi tin hay trả lời tự động');
    expect(await page.locator('.list li', { hasText: 'Dũng' }).locator('.tag.excl').count()).toBe(1);
    await menu(page, 'Bỏ loại trừ cho các liên hệ đã chọn');
    await toastWithin(page, 'Đã bỏ loại trừ 1 liên hệ');
    expect((await calls(page, 'set_contacts_excluded')).map((c) => c.args.excluded)).toEqual([true, false]);
    expect((await data(page)).contacts.find((c) => c.id === 'u4').excluded).toBe(false);

    await failures(page, { set_contacts_excluded: 'database is locked' });
    await menu(page, '⛔ Loại trừ 1 đã chọn');
    await toastWithin(page, 'database is locked');
    expect(await names(page)).toHaveLength(5);
  });
});

import {
  newMemberRecipients,
  newPhoneRecipients,
  normalizeSearch,
  recipientSummary,
  tagList,
  visibleEntries,
} from '../../../ui/src/screens/contactsModel.js';
import {
  barPercent,
  conversationPhaseText,
  conversationResultParts,
  exportHeading,
  maxMessagesValue,
  membersPhaseText,
  membersResultParts,
} from '../../../ui/src/screens/exportModel.js';
import {
  clampSetting,
  memberFileImportToast,
  phoneFileImportToast,
  recallAllToast,
  requestTimeText,
  sentToday,
  settingsDirty,
  sourceLine,
} from '../../../ui/src/screens/friendsModel.js';

const e = (id, name, extra = {}) => ({ id, kind: 'friend', name, pinned: false, lastMsgAt: null, tags: [], excluded: false, ...extra });

describe('contacts list', () => {
  test('search text: blanks collapse, case folds, accents stay', () => {
    expect(normalizeSearch('  Anh\t\n  ĐỨC  ')).toBe('anh đức');
  });

  test('recent order: pinned, then latest message, then Vietnamese name order', () => {
    const all = [
      e('1', 'Đức'),
      e('2', 'Anh', { lastMsgAt: 100 }),
      e('3', 'Bảo', { pinned: true }),
      e('4', 'Dũng'),
      e('5', 'Ánh', { lastMsgAt: 200 }),
    ];
    expect(visibleEntries(all, {}).map((x) => x.name)).toEqual(['Bảo', 'Ánh', 'Anh', 'Dũng', 'Đức']);
    expect(visibleEntries(all, { order: 'name' }).map((x) => x.id)).toEqual(['1', '2', '3', '4', '5']);
  });

  test('recent order of a long mixed list equals one comparison over every rule', () => {
    const collator = new Intl.Collator('vi');
    const names = ['Đức', 'Dũng', 'anh', 'Ánh', 'Ấn', 'Bảo', 'bảo', 'Zô', 'Ê-đê', ''];
    const all = Array.from({ length: 400 }, (_, i) =>
      e(String(i), names[(i * 7) % names.length], {
        pinned: i % 9 === 0,
        lastMsgAt: i % 3 === 0 ? null : [0, 100, 200, 100][i % 4] || null,
      }),
    );
    const want = all.slice().sort((a, b) => {
      if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
      return (b.lastMsgAt || 0) - (a.lastMsgAt || 0) || collator.compare(a.name, b.name);
    });
    expect(visibleEntries(all, {}).map((x) => [x.pinned, x.lastMsgAt || 0, x.name])).toEqual(
      want.map((x) => [x.pinned, x.lastMsgAt || 0, x.name]),
    );
  });

  test.each([
    ['kind', { kind: 'group' }, ['g']],
    ['excluded only', { tag: '__excluded' }, ['x']],
    ['one tag, exact', { tag: 'VIP' }, ['v']],
    ['search without accents misses', { search: 'nhom' }, []],
    ['search with accents', { search: ' NHÓM ' }, ['g']],
  ])('filter: %s', (_n, filters, ids) => {
    const all = [
      e('g', 'Nhóm A', { kind: 'group' }),
      e('x', 'Xuân', { excluded: true }),
      e('v', 'Vy', { tags: ['VIP', 'x'] }),
      e('w', 'Vũ', { tags: ['VIPs'] }),
    ];
    expect(visibleEntries(all, { order: 'name', ...filters }).map((x) => x.id)).toEqual(ids);
  });

  test('imports skip ids already listed and fall back to the id or phone for a name', () => {
    const members = newMemberRecipients('a1', [
      { uid: 'u1', name: 'Có rồi', groupId: 'g', groupName: 'G' },
      { uid: 'u2', name: '', groupId: 'g', groupName: 'G' },
      { uid: 'u2', name: 'Lặp lại', groupId: 'g', groupName: 'G' },
    ], ['u1']);
    expect(members.map((m) => [m.id, m.name, m.kind, m.viaGroupId, m.source])).toEqual([['u2', 'u2', 'member', 'g', 'csv']]);
    const phones = newPhoneRecipients('a1', [{ phone: '0900000001', name: '' }, { phone: '0900000002', name: 'Lan' }], ['p:0900000002']);
    expect(phones).toEqual([
      expect.objectContaining({ id: 'p:0900000001', kind: 'phone', name: '0900000001', phone: '0900000001', tags: [] }),
    ]);
    expect(phones[0]).not.toHaveProperty('viaGroupId');
  });

  test('tags and the recipient summary', () => {
    expect(tagList([e('1', 'a', { tags: ['Đà', 'An', 'Bé'] }), e('2', 'b', { tags: ['An', 'Ấn'] })])).toEqual(['An', 'Ấn', 'Bé', 'Đà']);
    const all = [e('1', 'a'), e('g', 'b', { kind: 'group' }), e('p:1', 'c', { kind: 'phone' })];
    expect(recipientSummary(all, new Set())).toBe('0 người nhận');
    expect(recipientSummary(all, new Set(['g']))).toBe('1 nhóm');
    expect(recipientSummary(all, new Set(['1', 'p:1', 'g', 'gone']))).toBe('2 người, 1 nhóm');
  });
});

describe('export texts', () => {
  test('heading by number of targets', () => {
    expect(exportHeading('Xuất hội thoại', 'hội thoại', [])).toBe('Xuất hội thoại');
    expect(exportHeading('Xuất hội thoại', 'hội thoại', [{ name: 'An' }])).toBe('Xuất hội thoại "An"');
    expect(exportHeading('Xuất thành viên nhóm', 'nhóm', [{}, {}])).toBe('Xuất thành viên nhóm (2 nhóm, lần lượt)');
  });

  test.each([
    [0, 0, null],
    [3, 0, null],
    [1, 3, 33],
    [2, 3, 67],
    [9, 4, 100],
  ])('bar %i of %i', (done, total, want) => {
    expect(barPercent(done, total)).toBe(want);
  });

  test('max messages: at least 1, no upper clamp', () => {
    expect([maxMessagesValue('0'), maxMessagesValue('-5'), maxMessagesValue(''), maxMessagesValue('60000')]).toEqual([1, 1, 1, 60000]);
  });

  test.each([
    [{ phase: 'load', done: 0, total: 0, note: 'Đang mở cửa sổ Zalo…' }, 'Đang mở cửa sổ Zalo…'],
    [{ phase: 'images', done: 2, total: 5, note: null }, 'Đang lưu ảnh 2/5…'],
    [{ phase: 'write', done: 0, total: 0, note: '' }, 'Đang ghi file…'],
    [{ phase: 'done', done: 0, total: 0, note: null }, 'Xong'],
  ])('conversation phase %#', (p, want) => {
    expect(conversationPhaseText(p)).toBe(want);
  });

  test.each([
    [{ phase: 'names', done: 0, total: 0 }, 'Đang đọc tên…'],
    [{ phase: 'names', done: 3, total: 40 }, 'Đang đọc tên 3/40 thành viên…'],
    [{ phase: 'ids', done: 5, total: 40 }, 'Đang đọc tên và ID 5/40 thành viên…'],
    [{ phase: 'done', done: 40, total: 40 }, 'Đang ghi file…'],
  ])('members phase %#', (p, want) => {
    expect(membersPhaseText(p)).toBe(want);
  });

  test('result summaries leave out the parts that are absent', () => {
    const text = (parts) => parts.map((p) => p.text).join('');
    expect(text(conversationResultParts({ messages: 12, images: 0, failedImages: 0, firstTs: 1000, lastTs: null }))).toBe(' · 12 tin nhắn');
    const full = conversationResultParts({ messages: 3, images: 2, failedImages: 1, firstTs: 1748746800999, lastTs: 1748750400000 });
    expect(full.map((p) => p.cls)).toEqual([null, null, 'err', 'muted small']);
    const fmt = (s) => new Date(s * 1000).toLocaleString('vi-VN', { timeZone: 'Asia/Ho_Chi_Minh', hour12: false });
    expect(text(full)).toBe(` · 3 tin nhắn, 2 ảnh, 1 ảnh lỗi · từ ${fmt(1748746800)} đến ${fmt(1748750400)}`);

    expect(text(membersResultParts({ members: 10, total: null, withIds: 0, idOnly: 0, restricted: false }))).toBe(' · 10 thành viên');
    expect(text(membersResultParts({ members: 10, total: 10, withIds: 8, idOnly: 2, restricted: false }))).toBe(' · 10 thành viên, 8 có ID, 2 chỉ có ID');
    const partial = membersResultParts({ members: 4, total: 300, withIds: 0, idOnly: 0, restricted: true });
    expect(text(partial)).toBe(' · 4 thành viên (nhóm có 300) · cộng đồng ẩn danh sách với người không quản trị');
    expect(partial.at(-1).cls).toBe('err');
  });
});

describe('friends texts', () => {
  test('sent today counts from midnight at UTC+7 whatever the status now', () => {
    const now = Date.UTC(2025, 5, 1, 3, 0, 0); // 10:00 in Vietnam
    const midnight = Date.UTC(2025, 4, 31, 17, 0, 0) / 1000;
    const rows = [
      { status: 'sent', sentAt: midnight },
      { status: 'recalled', sentAt: midnight + 60 },
      { status: 'sent', sentAt: midnight - 1 },
      { status: 'queued', sentAt: null },
    ];
    expect(sentToday(rows, now)).toBe(2);
  });

  test('time cell by status', () => {
    const now = 1_000_000_000_000;
    const t = now / 1000 - 7200;
    expect(requestTimeText({ status: 'sent', sentAt: t }, now)).toBe('gửi 2 giờ');
    expect(requestTimeText({ status: 'recalled', recalledAt: t }, now)).toBe('thu hồi 2 giờ');
    expect(requestTimeText({ status: 'accepted', updatedAt: t }, now)).toBe('nhận 2 giờ');
    expect(requestTimeText({ status: 'failed', createdAt: t }, now)).toBe('thêm 2 giờ');
    expect(requestTimeText({ status: 'sent', sentAt: null }, now)).toBe('gửi ');
    expect(requestTimeText({ status: 'skipped', createdAt: t }, now)).toBe('');
  });

  test('toasts of recalls and imports', () => {
    expect(recallAllToast({ recalled: 0, names: [] })).toBe('Zalo không có lời mời nào đang chờ');
    expect(recallAllToast({ recalled: 7, names: ['a', 'b', 'c', 'd', 'e', 'f', 'g'] })).toBe('Đã thu hồi 7 lời mời trên Zalo: a, b, c, d, e…');
    expect(recallAllToast({ recalled: 2, names: ['a', 'b'] })).toBe('Đã thu hồi 2 lời mời trên Zalo: a, b');
    expect(memberFileImportToast({ groupName: 'Chợ', added: 3, alreadyListed: 0, alreadyFriends: 0, me: 0, invalid: 0 })).toBe('Nhóm "Chợ": thêm 3 người');
    expect(memberFileImportToast({ groupName: 'Chợ', added: 0, alreadyListed: 2, alreadyFriends: 1, me: 1, invalid: 4 })).toBe(
      'Nhóm "Chợ": thêm 0 người, 2 đã có trong danh sách, 1 đã là bạn bè, bỏ qua dòng của chính bạn, 4 dòng không có ID',
    );
    expect(phoneFileImportToast({ added: 1, alreadyListed: 2, invalid: 3 })).toBe(
      'Thêm 1 số điện thoại vào hàng chờ, 2 số đã có, bỏ 3 dòng không phải số hợp lệ. Mỗi lời mời theo số tốn một lượt tìm theo SĐT của Zalo (hạn mức ở Cài đặt → Giờ gửi an toàn).',
    );
  });

  test('settings fields keep only their lower bounds; dirty is a field-by-field comparison', () => {
    expect([clampSetting('perDay', ''), clampSetting('gapSecs', '5'), clampSetting('recallDays', '0'), clampSetting('perDay', '500')]).toEqual([1, 20, 1, 500]);
    const saved = { enabled: true, perDay: 20, message: 'Chào' };
    expect(settingsDirty({ message: 'Chào', perDay: 20, enabled: true }, saved)).toBe(false);
    expect(settingsDirty({ ...saved, perDay: 21 }, saved)).toBe(true);
  });

  test('source line', () => {
    expect(sourceLine([])).toBe('Chưa có ai trong danh sách.');
    const rows = [{ groupId: 'g1' }, { groupId: 'g1' }, { groupId: 'g2' }, { phone: '0900000001', groupId: null }];
    expect(sourceLine(rows)).toBe('Đang có 4 người trong danh sách: 3 từ 2 nhóm, 1 theo số điện thoại.');
  });
});

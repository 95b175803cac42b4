// Every fixed failure text of opening and sending, each reached once by a fixture that misbehaves.
// The core classifies failures by phrases inside these texts, so they are compared whole.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PNG_1x1, call, fixture, ok, openPage, useBrowser } from './harness.mjs';

const env = useBrowser();
const PNG = { name: 'a.png', mime: 'image/png', b64: PNG_1x1 };
const AN = { query: 'Nguyễn Văn An', targetId: '2000000001' };
const MINH = { query: 'Lê Văn Minh', targetId: '2000000010' };
const GROUP = { viaGroupId: 'g3000000001', viaGroupName: 'Nhóm Bán Hàng' };

// sent: what the fixture must have seen go out (texts of the sent messages); default nothing.
const CASES = [
  { text: 'nội dung trống', params: { ...AN, text: ' \n\t', images: [] } },
  { text: 'không tìm thấy ô soạn tin (#richInput)', query: 'fault=noComposer', params: { ...MINH, text: 'x' } },
  { text: 'không tìm thấy ô tìm kiếm', query: 'fault=noSearch', params: { ...MINH, text: 'x' } },
  { text: 'chat ẩn cần mã ẩn (đặt ở tab Tài khoản)', params: { query: 'Bí Mật', targetId: 'h:Bí Mật', hidden: true, hiddenPin: null, text: 'x' } },
  { text: 'không thấy chat ẩn: Bí Mật', params: { query: 'Bí Mật', targetId: '2000000008', hidden: true, hiddenPin: '9999', text: 'x' } },
  {
    text: "có kết quả tên 'Lê Văn Minh' nhưng ID không khớp 2000000099 (trùng tên? hãy đồng bộ lại danh bạ)",
    params: { query: 'Lê Văn Minh', targetId: '2000000099', text: 'x' },
  },
  { text: 'không có kết quả tìm kiếm cho: Không Ai Cả', params: { query: 'Không Ai Cả', targetId: null, text: 'x' } },
  {
    text: "mở nhầm hội thoại: tìm 'Nguyễn Văn An' (ID 2000000001) nhưng Zalo mở 'Nhóm Bán Hàng' (ID g3000000001)",
    query: 'fault=wrongConv',
    params: { ...AN, text: 'x' },
  },
  { text: 'số điện thoại không hợp lệ: +84 912 345 678', params: { phone: '+84 912 345 678', text: 'x' } },
  {
    text: 'không tìm thấy tài khoản Zalo cho số 0900000000 (không có Zalo, hoặc Zalo đã chặn tìm theo số hôm nay)',
    params: { phone: '0900000000', text: 'x' },
    after: async (page) => assert.equal(await page.evaluate(() => document.querySelector('#contact-search-input').value), ''),
  },
  { text: 'không mở được khung chat với số 0912345678', query: 'fault=noComposer', params: { phone: '0912345678', text: 'x' } },
  {
    text: 'không mở được danh sách thành viên của nhóm Nhóm Bán Hàng',
    query: 'fault=noMemberPanel',
    params: { ...GROUP, query: 'Dung', targetId: '2000000005', text: 'x' },
  },
  { text: 'có người tên này trong nhóm nhưng ID không khớp', params: { ...GROUP, query: 'Dung', targetId: '2000000099', text: 'x' } },
  { text: "không thấy 'Không Có' trong nhóm Nhóm Bán Hàng (đã rời nhóm?)", params: { ...GROUP, query: 'Không Có', targetId: '2000000098', text: 'x' } },
  {
    text: 'hồ sơ của Cường không có nút Nhắn tin',
    params: { ...GROUP, query: 'Cường', targetId: '2000000003', text: 'x' },
    after: async (page) => assert.equal(await page.evaluate(() => document.querySelectorAll('.zl-modal').length), 0),
  },
  {
    text: 'không mở được khung chat với Lý Thị Bình',
    query: 'fault=noComposer',
    params: { ...GROUP, query: 'Lý Thị Bình', targetId: '2000000002', text: 'x' },
  },
  {
    text: 'không đính kèm được ảnh (Zalo không nhận ảnh dán vào sau 3 lần thử)',
    query: 'fault=ignoreImagePaste',
    params: { ...AN, images: [PNG] },
    after: async (page) => {
      const { log } = await fixture(page);
      assert.equal(log.filter((e) => e.op === 'paste-images').length, 3);
    },
  },
  { text: 'không nhập được nội dung vào ô soạn tin', query: 'fault=ignoreTextPaste', params: { ...AN, text: 'x' } },
  {
    text: 'đã đính kèm ảnh nhưng không thấy tin ảnh mới trong hội thoại (có thể chưa gửi được)',
    query: 'fault=noBubble',
    params: { ...AN, text: 'chữ', images: [PNG], splitImages: true },
    sent: [''],
  },
  {
    text: 'đã gửi ảnh nhưng không thấy tin chữ mới trong hội thoại (có thể chưa gửi được)',
    query: 'fault=noTextBubble',
    params: { ...AN, text: 'chữ', images: [PNG], splitImages: true },
    sent: ['', 'chữ'],
  },
  {
    text: 'đã soạn xong nhưng không thấy tin mới trong hội thoại (có thể chưa gửi được)',
    query: 'fault=noBubble',
    params: { ...AN, text: 'chữ' },
    sent: ['chữ'],
  },
  {
    text: 'ô soạn tin còn ảnh đính kèm cũ, không gửi để tránh gửi nhầm',
    query: 'draftImages=1',
    params: { ...AN, text: 'chữ' },
  },
];

test('failure texts', { concurrency: 6 }, async (t) => {
  await Promise.all(CASES.map((c) =>
    t.test(c.text, async () => {
      const page = await openPage(env, { query: c.query });
      try {
        const r = await call(page, 'sendMessage', c.params, 60000);
        assert.equal(r.ok, false);
        assert.equal(r.data.split('\n')[0], 'Error: ' + c.text);
        const { sent } = await fixture(page);
        assert.deepEqual(sent.map((s) => s.text), c.sent ?? []);
        if (c.after) await c.after(page);
      } finally {
        await page.closeAll();
      }
    })));
});

test('an empty message touches nothing in the page', async () => {
  const page = await openPage(env);
  try {
    await page.evaluate(() => document.querySelector('[title="Danh bạ"]').click());
    const r = await call(page, 'sendMessage', { ...AN, text: '', images: null });
    assert.equal(r.ok, false);
    assert.equal(await page.evaluate(() => window.__fixture.state.tab), 'contacts');
  } finally {
    await page.closeAll();
  }
});

// Only the last read of the open conversation counts: a wrong id read early, then no id at all,
// is "could not verify", not a mismatch.
test('a wrong conversation read early, then none, is unverified rather than a mismatch', async () => {
  const page = await openPage(env, { query: 'fault=wrongConv,selectionLost' });
  try {
    const r = await ok(page, 'sendMessage', { ...AN, text: 'x' }, 60000);
    assert.deepEqual(r.opened, { via: 'convrow', targetId: '2000000001', verified: false });
  } finally {
    await page.closeAll();
  }
});

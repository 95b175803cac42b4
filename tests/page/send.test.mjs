// sendMessage on every route with text, images and both: what the fixture saw pasted and sent, in
// order, and the reply the core stores.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PNG_1x1, bmp2x2, fixture, ok, openPage, useBrowser } from './harness.mjs';

const env = useBrowser();

const TEXT = '  Chào {name},\nđơn hàng đã gửi.\n\n';
const PNG = { name: 'a.png', mime: 'image/png', b64: PNG_1x1 };
const JPEG_AS_GIVEN = { name: 'b.jpg', mime: 'image/jpeg', b64: PNG_1x1 }; // passed on as it is, never decoded

// Log entries since `mark`, without sizes (they depend on the encoder).
async function logSince(page, mark) {
  const { log } = await fixture(page);
  return log.slice(mark).map((e) => {
    const out = { ...e };
    if (out.files) out.files = out.files.map((f) => `${f.name} ${f.type}`);
    if (out.images) out.images = out.images.map((f) => `${f.name} ${f.type}`);
    if (out.ignored === false) delete out.ignored;
    return out;
  });
}

const ROUTES = [
  {
    name: 'friend in the conversation list',
    target: { query: 'Nguyễn Văn An', targetId: '2000000001' },
    conv: '2000000001',
    opened: { via: 'convrow', targetId: '2000000001', verified: true },
  },
  {
    name: 'friend found by search among two of the same name',
    target: { query: 'Lê Văn Minh', targetId: '2000000011' },
    conv: '2000000011',
    // After the first send its row is in the list and later sends open it from there.
    opened: [{ via: 'search', query: 'Lê Văn Minh', matched: 'Lê Văn Minh', verified: true },
      { via: 'convrow', targetId: '2000000011', verified: true }],
  },
  {
    name: 'group',
    target: { query: 'Nhóm Bán Hàng', targetId: 'g3000000001' },
    conv: 'g3000000001',
    opened: { via: 'convrow', targetId: 'g3000000001', verified: true },
  },
  {
    name: 'hidden conversation with the PIN',
    target: { query: 'Bí', targetId: '2000000008', hidden: true, hiddenPin: '1234' },
    conv: '2000000008',
    // After the first send its row is in the list and later sends open it from there.
    opened: [{ via: 'hidden', query: 'Bí', matched: 'Bí Mật', verified: true },
      { via: 'convrow', targetId: '2000000008', verified: true }],
  },
  {
    name: 'phone number of a stranger',
    target: { phone: '091 234.5678', query: 'ignored', targetId: '' },
    conv: '2000000006',
    opened: { via: 'phone', phone: '0912345678', matched: 'Trần Thị Hoa', stranger: true },
  },
  {
    name: 'group member by name and id',
    target: { viaGroupId: 'g3000000001', viaGroupName: 'Nhóm Bán Hàng', query: 'Dung', targetId: '2000000005' },
    conv: '2000000005',
    opened: { via: 'group', groupId: 'g3000000001', name: 'Dung', uid: '2000000005' },
  },
];

for (const route of ROUTES) {
  test(`send to a ${route.name}: text, images, both`, async () => {
    const page = await openPage(env);
    try {
      const cases = [
        { content: { text: TEXT }, log: [{ op: 'paste-text', text: TEXT }], sent: { text: TEXT, images: [] }, images: 0 },
        {
          content: { text: '', images: [PNG] },
          log: [{ op: 'paste-images', files: ['a.png image/png'] }],
          sent: { text: '', images: ['a.png image/png'] },
          images: 1,
        },
        {
          content: { text: 'Ảnh mới', images: [PNG, JPEG_AS_GIVEN] },
          log: [{ op: 'paste-text', text: 'Ảnh mới' }, { op: 'paste-images', files: ['a.png image/png', 'b.jpg image/jpeg'] }],
          sent: { text: 'Ảnh mới', images: ['a.png image/png', 'b.jpg image/jpeg'] },
          images: 2,
        },
      ];
      for (const [i, c] of cases.entries()) {
        const mark = (await fixture(page)).log.length;
        const reply = await ok(page, 'sendMessage', { ...route.target, splitImages: false, ...c.content }, 60000);
        const opened = Array.isArray(route.opened) ? route.opened[Math.min(i, 1)] : route.opened;
        assert.deepEqual(reply, { opened, sent: true, via: 'button', images: c.images }, `reply ${i}`);
        const log = await logSince(page, mark);
        assert.deepEqual(log, [...c.log, { op: 'send', convId: route.conv, ...c.sent }], `log ${i}`);
      }
      assert.deepEqual(page.errors, []);
    } finally {
      await page.closeAll();
    }
  });
}

test('images of other types are re-encoded as PNG and renamed', async () => {
  const page = await openPage(env);
  try {
    const webp = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 3;
      c.height = 2;
      c.getContext('2d').fillRect(0, 0, 3, 2);
      return c.toDataURL('image/webp').split(',')[1];
    });
    const images = [
      { name: 'chụp.màn.hình.webp', mime: 'image/webp', b64: webp },
      { name: 'c.bmp', mime: 'image/bmp', b64: bmp2x2() },
      { name: '', mime: 'image/webp', b64: webp },
      { name: '', mime: '', b64: PNG_1x1 },
      { name: 'g.gif', mime: 'image/gif', b64: PNG_1x1 },
    ];
    const mark = (await fixture(page)).log.length;
    const reply = await ok(page, 'sendMessage', { query: 'Nguyễn Văn An', targetId: '2000000001', images }, 60000);
    assert.equal(reply.images, 5);
    const [paste] = await logSince(page, mark);
    assert.deepEqual(paste.files, ['chụp.màn.hình.png image/png', 'c.png image/png', 'photo.png image/png',
      'photo.png image/png', 'g.gif image/gif']);
    const sizes = await page.evaluate(() => window.__fixture.log.find((e) => e.op === 'paste-images').files.map((f) => f.size));
    assert.ok(sizes[0] > 0 && sizes[1] > 0);
  } finally {
    await page.closeAll();
  }
});

test('split mode sends the images first, then the text as its own message', async () => {
  const page = await openPage(env);
  try {
    const target = { query: 'Nguyễn Văn An', targetId: '2000000001' };
    let mark = (await fixture(page)).log.length;
    const reply = await ok(page, 'sendMessage', { ...target, text: 'Chú thích', images: [PNG, PNG], splitImages: true }, 60000);
    assert.deepEqual(reply, { opened: reply.opened, sent: true, via: 'button', images: 2, split: true });
    assert.deepEqual(await logSince(page, mark), [
      { op: 'paste-images', files: ['a.png image/png', 'a.png image/png'] },
      { op: 'send', convId: '2000000001', text: '', images: ['a.png image/png', 'a.png image/png'] },
      { op: 'paste-text', text: 'Chú thích' },
      { op: 'send', convId: '2000000001', text: 'Chú thích', images: [] },
    ]);

    // Split mode needs both: blank text with images is one message.
    mark = (await fixture(page)).log.length;
    const one = await ok(page, 'sendMessage', { ...target, text: ' ', images: [PNG], splitImages: true }, 60000);
    assert.equal(one.split, undefined);
    assert.deepEqual((await logSince(page, mark)).map((e) => e.op), ['paste-images', 'send']);
  } finally {
    await page.closeAll();
  }
});

test('a leftover draft is never sent with the new message', async () => {
  const page = await openPage(env, { query: 'draft=' + encodeURIComponent('nháp cũ') });
  try {
    await ok(page, 'sendMessage', { query: 'Nguyễn Văn An', targetId: '2000000001', text: 'Tin mới' }, 60000);
    const { sent } = await fixture(page);
    assert.deepEqual(sent.map((s) => s.text), ['Tin mới']);
  } finally {
    await page.closeAll();
  }
});

test('Zalo quirks: a first image paste ignored, a slow search, no send button', async () => {
  const cases = [
    {
      query: 'fault=ignoreFirstImagePaste',
      params: { query: 'Nguyễn Văn An', targetId: '2000000001', images: [PNG] },
      check: (reply, log) => {
        assert.deepEqual(log.map((e) => [e.op, !!e.ignored]), [['paste-images', true], ['paste-images', false], ['send', false]]);
        assert.equal(reply.images, 1, 'attached once');
      },
    },
    {
      query: 'slow=2000',
      params: { query: 'Lê Văn Minh', targetId: '2000000010', text: 'chậm' },
      check: (reply) => assert.equal(reply.opened.via, 'search'),
    },
    {
      query: 'fault=noSendButton',
      params: { query: 'Nguyễn Văn An', targetId: '2000000001', images: [PNG] },
      check: (reply, log) => {
        assert.equal(reply.via, 'enter');
        assert.equal(log.at(-1).op, 'send');
      },
    },
  ];
  for (const c of cases) {
    const page = await openPage(env, { query: c.query });
    try {
      const reply = await ok(page, 'sendMessage', c.params, 60000);
      c.check(reply, await logSince(page, 0));
    } finally {
      await page.closeAll();
    }
  }
});

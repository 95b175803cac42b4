// exportConversation and fetchBlob against the fixture's message history.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PNG_1x1, call, events, ok, openPage, useBrowser } from './harness.mjs';

const env = useBrowser();
const AN = { query: 'Nguyễn Văn An', targetId: '2000000001' };

test('export loads the whole history and describes every kind of message', async () => {
  const page = await openPage(env);
  try {
    const r = await ok(page, 'exportConversation', { ...AN, maxMessages: null }, 60000);
    assert.equal(r.name, 'Nguyễn Văn An');
    assert.equal(r.me, 'Tester Một');
    assert.equal(r.opened.via, 'convrow');
    // 1 first message + 30 older ones, three of them rendered twice.
    assert.equal(r.loaded, 34);
    const ids = r.messages.map((m) => m.msgId);
    assert.equal(new Set(ids).size, ids.length, 'a message rendered twice is returned once');
    assert.equal(r.messages.length, 31);
    const ts = r.messages.map((m) => m.ts ?? 0);
    assert.deepEqual(ts, [...ts].sort((a, b) => a - b), 'oldest first');
    assert.equal(r.messages[0].ts, null, 'no time sorts first');

    const byKind = {};
    for (const m of r.messages) (byKind[m.kind] ??= []).push(m);
    assert.deepEqual(Object.keys(byKind).sort(), ['album', 'file', 'link', 'msg7', 'sticker', 'text']);
    assert.deepEqual(byKind.sticker[0].extra, { id: 51, catId: 7 });
    assert.deepEqual([byKind.file[0].text, byKind.file[0].extra], ['báo giá.pdf', { href: 'https://f.example/bg.pdf', size: 1234, ext: 'pdf' }]);
    assert.equal(byKind.link[0].text, 'Trang\nmô tả');
    assert.deepEqual([byKind.msg7[0].text, byKind.msg7[0].extra], ['lạ', { foo: { bar: { baz: '[depth]' } }, title: 'lạ' }]);
    const album = byKind.album[0];
    assert.deepEqual(album.images.map((i) => [i.idx, i.url, i.width, i.height]),
      [[0, 'https://photo.example/a0.jpg', 10, 20], [2, 'https://photo.example/a2.jpg', null, null]]);
    assert.ok(album.images.every((i) => i.blob.startsWith('blob:')));
    const mine = r.messages.filter((m) => m.me);
    assert.ok(mine.length > 0 && mine.every((m) => m.sender === 'Tester Một' && m.fromUid === '1000000001'));
    assert.ok(r.messages.filter((m) => !m.me).every((m) => m.sender === 'Nguyễn Văn An'));
    const progress = await events(page, 'export-progress');
    assert.ok(progress.length >= 4 && progress.every((p) => p.phase === 'load'));
    assert.equal(progress.at(-1).count, 34);
  } finally {
    await page.closeAll();
  }
});

test('export limits: the newest messages are kept, negative means one', async () => {
  const page = await openPage(env);
  try {
    const r = await ok(page, 'exportConversation', { ...AN, maxMessages: 10 }, 60000);
    assert.equal(r.messages.length, 10);
    assert.ok(r.loaded >= 10 && r.loaded < 34, `loading stops near the limit (${r.loaded})`);
    assert.equal(r.messages.at(-1).text, 'tin cũ của Nguyễn Văn An', 'the newest message is last');
    const one = await ok(page, 'exportConversation', { ...AN, maxMessages: -5 }, 60000);
    assert.equal(one.messages.length, 1);
  } finally {
    await page.closeAll();
  }
});

test('fetchBlob returns the photo bytes, from the address or by finding the message again', async () => {
  const page = await openPage(env);
  try {
    await ok(page, 'sendMessage', { ...AN, images: [{ name: 'p.png', mime: 'image/png', b64: PNG_1x1 }] }, 60000);
    const r = await ok(page, 'exportConversation', { ...AN, maxMessages: 1 }, 60000);
    const [photo] = r.messages;
    assert.equal(photo.kind, 'photo');
    const img = photo.images[0];
    assert.deepEqual([img.idx, img.width, img.height], [0, 1, 1]);

    const direct = await ok(page, 'fetchBlob', { url: img.blob, msgId: photo.msgId, idx: 0 });
    assert.deepEqual(direct, { mime: 'image/png', size: Buffer.from(PNG_1x1, 'base64').length, b64: PNG_1x1 });
    const again = await ok(page, 'fetchBlob', { url: 'blob:http://127.0.0.1/revoked', msgId: photo.msgId, idx: 0 });
    assert.equal(again.b64, PNG_1x1);

    for (const [params, text] of [
      [{ url: 'blob:http://127.0.0.1/revoked' }, 'không lấy được ảnh'],
      [{ msgId: 'không-có' }, 'không lấy được ảnh của tin không-có'],
    ]) {
      const f = await call(page, 'fetchBlob', params);
      assert.equal(f.data.split('\n')[0], 'Error: ' + text);
    }
  } finally {
    await page.closeAll();
  }
});

// The bridge's entry object, answers and events, page status and the busy overlay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bundle } from '../../page/build.mjs';
import { BRIDGE, call, events, fixture, ok, openPage, useBrowser } from './harness.mjs';

const env = useBrowser();

test('entry object, answers and unknown methods', async () => {
  const page = await openPage(env);
  try {
    const members = await page.evaluate(() => Object.keys(window.__qx));
    assert.deepEqual(members, ['methods', 'setQuickReplies', 'setBusy', 'setOnScreen', 'setThreadInfo', 'toast', 'refreshThread', '__handle']);

    assert.deepEqual(await call(page, 'ping', null), { id: (await lastId(page)), ok: true, data: 'pong' });
    assert.equal(await ok(page, 'cancelTask', undefined), true);

    for (const name of ['nope', 'toString', '__proto__', 'eval', 'discover']) {
      const r = await call(page, name, {});
      assert.equal(r.ok, false);
      assert.match(r.data, new RegExp(`^Error: unknown method ${name}\\n`), r.data);
    }

    // A second installation in the same document changes nothing.
    const again = await page.evaluate((src) => {
      const before = window.__qx;
      (0, eval)(src);
      return window.__qx === before;
    }, BRIDGE);
    assert.equal(again, true);
    assert.equal((await events(page, 'ready')).length, 1);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.closeAll();
  }
});

async function lastId(page) {
  return page.evaluate(() => window.__calls.filter((c) => c.cmd === 'bridge_result').at(-1).args.id);
}

test('a failing method answers with its message first, then the stack', async () => {
  const page = await openPage(env);
  try {
    const r = await call(page, 'sendMessage', { text: '   \n ', images: 'not a list' });
    assert.equal(r.ok, false);
    const [first, ...rest] = r.data.split('\n');
    assert.equal(first, 'Error: nội dung trống');
    assert.ok(rest.length > 0, 'stack frames follow');
    assert.equal(r.data.indexOf('nội dung trống'), r.data.lastIndexOf('nội dung trống'), 'message written once');
  } finally {
    await page.closeAll();
  }
});

test('the public channel object is used when the internal one is missing', async () => {
  const page = await openPage(env, { channel: 'public' });
  try {
    assert.equal(await ok(page, 'ping', null), 'pong');
  } finally {
    await page.closeAll();
  }
});

test('readiness: one ready event with the page status, then a status event every 10 s', async () => {
  const page = await openPage(env, { scale: 0.01 });
  try {
    const [ready] = await events(page, 'ready');
    const port = env.port;
    assert.deepEqual(ready, {
      host: `127.0.0.1:${port}`,
      url: ready.url,
      title: 'Zalo - Tester Một',
      zaloName: 'Tester Một',
      zaloAvatar: ready.zaloAvatar,
      loggedIn: true,
      readyState: 'complete',
    });
    assert.ok(ready.url.startsWith(`http://127.0.0.1:${port}/?`), ready.url);
    assert.match(ready.zaloAvatar, /^http:\/\/127\.0\.0\.1:\d+\/avatar\.svg\?/);
    await page.waitForFunction(() => window.__calls.filter((c) => c.args.kind === 'status').length >= 3);
    const statuses = await events(page, 'status');
    assert.equal(statuses.at(-1).loggedIn, true, 'the page is signed in once loaded');
    assert.equal((await events(page, 'ready')).length, 1);
  } finally {
    await page.closeAll();
  }
});

test('status: logged out, other host, and titles', async () => {
  const out = await openPage(env, { query: 'loggedOut=1' });
  try {
    const s = await ok(out, 'status', null);
    assert.equal(s.loggedIn, false);
    assert.equal(s.zaloName, null);
    assert.equal(s.zaloAvatar, null);
  } finally {
    await out.closeAll();
  }
  const other = await openPage(env, { chatHost: 'chat.example.invalid' });
  try {
    let s = await ok(other, 'status', null);
    assert.equal(s.loggedIn, false, 'only the chat host counts as signed in');
    assert.equal(s.zaloName, 'Tester Một', 'the name is read whatever the login');
    assert.equal(s.zaloAvatar, null);
    const names = [['Zalo – Chị Ba', 'Chị Ba'], ['Zalo-X', 'X'], ['Zalo', null], ['Trang Zalo - A', null]];
    for (const [title, want] of names) {
      await other.evaluate((t) => { document.title = t; }, title);
      s = await ok(other, 'status', null);
      assert.equal(s.zaloName, want, title);
    }
  } finally {
    await other.closeAll();
  }
});

test('debugging methods exist only with the flag, and safe() bounds what they return', async () => {
  const page = await openPage(env, { debug: true });
  try {
    const big = await ok(page, 'eval', { code: 'Object.fromEntries(Array.from({length: 100}, (_, i) => ["k" + i, i]))' });
    assert.equal(Object.keys(big).length, 82);
    assert.equal(big.__more, true);
    assert.equal(big.k80, 80);
    assert.equal('k81' in big, false);

    const s = await ok(page, 'eval', { code: '"x".repeat(401)' });
    assert.equal(s, 'x'.repeat(400) + '...');
    assert.equal(await ok(page, 'eval', { code: '"y".repeat(400)' }), 'y'.repeat(400));

    const mixed = await ok(page, 'eval', {
      code: `({ big: 12345678901234567890n, fn() {}, buf: new ArrayBuffer(7), u8: new Uint8Array(3),
              blob: new Blob(["abcd"]), date: new Date(0), list: Array.from({length: 60}, (_, i) => i),
              get bad() { throw new Error("no") },
              deep: {a: {b: {c: {d: {e: {f: {g: {h: 1}}}}}}}} })`,
    });
    assert.deepEqual(mixed, {
      big: '12345678901234567890', fn: '[fn]', buf: '[ArrayBuffer 7]', u8: '[Uint8Array 3]',
      blob: '[Blob 4]', date: '1970-01-01T00:00:00.000Z', list: Array.from({ length: 50 }, (_, i) => i),
      bad: '[err]', deep: { a: { b: { c: { d: { e: { f: '[depth]' } } } } } },
    });
    const survey = await ok(page, 'discover', null);
    assert.ok(survey.localStorageKeys.some((k) => k.key.endsWith('data_ids_hidden_chat')));
  } finally {
    await page.closeAll();
  }
});

test('busy overlay: shown after 700 ms, blocks the user but not the script, hidden at once', async () => {
  const page = await openPage(env, { scale: 1 });
  try {
    await page.evaluate(() => window.__qx.setOnScreen({ shown: true }));
    // A take and a release within 700 ms never show anything. The waits run in the page, so a
    // slow test process cannot stretch them.
    const early = await page.evaluate(async () => {
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      window.__qx.setBusy({ busy: true, note: 'ngắn' });
      await wait(200);
      window.__qx.setBusy({ busy: false, note: '' });
      await wait(800);
      const none = document.getElementById('qx-busy') === null;
      window.__qx.setBusy({ busy: true, note: 'Đang gửi tin nhắn theo lịch' });
      await wait(300);
      return [none, document.getElementById('qx-busy') === null];
    });
    assert.deepEqual(early, [true, true], 'nothing shown before 700 ms');
    await page.waitForFunction(() => document.getElementById('qx-busy')?.style.display === 'flex');
    const shownNote = await page.evaluate(() => document.querySelector('#qx-busy .qx-busy-note').textContent);
    assert.equal(shownNote, 'Đang gửi tin nhắn theo lịch');
    await page.evaluate(() => window.__qx.setBusy({ busy: true, note: 'Đang trả lời tự động' }));
    assert.equal(await page.evaluate(() => document.querySelector('#qx-busy .qx-busy-note').textContent), 'Đang trả lời tự động');

    // A real (trusted) click on the "Danh bạ" tab is swallowed; the script's own click works.
    const tab = await page.evaluate(() => {
      const r = document.querySelector('[title="Danh bạ"]').getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    await page.mouse.click(tab.x, tab.y);
    assert.equal(await page.evaluate(() => window.__fixture.state.tab), 'messages');
    await page.evaluate(() => document.querySelector('[title="Danh bạ"]').click());
    assert.equal(await page.evaluate(() => window.__fixture.state.tab), 'contacts');

    await page.evaluate(() => window.__qx.setBusy({ busy: false, note: '' }));
    assert.equal(await page.evaluate(() => document.getElementById('qx-busy').style.display), 'none');
    const tab2 = await page.evaluate(() => {
      const r = document.querySelector('[title="Tin nhắn"]').getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    await page.mouse.click(tab2.x, tab2.y);
    assert.equal(await page.evaluate(() => window.__fixture.state.tab), 'messages', 'input flows again');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#qx-style').length), 1);
  } finally {
    await page.closeAll();
  }
});

test('busy overlay only on screen: none in a parked page, at once when shown while due', async () => {
  const page = await openPage(env, { scale: 1 });
  const display = () => page.evaluate(() => (document.getElementById('qx-busy') || { style: { display: 'absent' } }).style.display);
  try {
    // A page that was never told it is on screen draws nothing, however long the lock is held.
    await page.evaluate(async () => {
      window.__qx.setBusy({ busy: true, note: 'Đang đồng bộ danh bạ từ Zalo' });
      await new Promise((r) => setTimeout(r, 900));
    });
    assert.equal(await display(), 'absent');

    // Brought on screen after the 700 ms: shown at once, with the latest note.
    await page.evaluate(() => window.__qx.setBusy({ busy: true, note: 'Đang đọc danh sách hội thoại' }));
    await page.evaluate(() => window.__qx.setOnScreen({ shown: true }));
    assert.equal(await display(), 'flex');
    assert.equal(await page.evaluate(() => document.querySelector('#qx-busy .qx-busy-note').textContent),
      'Đang đọc danh sách hội thoại');
    // Parked again: hidden; shown again at once when it comes back, until the release.
    await page.evaluate(() => window.__qx.setOnScreen({ shown: false }));
    assert.equal(await display(), 'none');
    await page.evaluate(() => window.__qx.setOnScreen({ shown: true }));
    assert.equal(await display(), 'flex');
    await page.evaluate(() => window.__qx.setBusy({ busy: false, note: '' }));
    assert.equal(await display(), 'none');

    // Brought on screen within the first 700 ms of a take: the 700 ms still run.
    const early = await page.evaluate(async () => {
      window.__qx.setOnScreen({ shown: false });
      window.__qx.setBusy({ busy: true, note: 'Đang gửi tin nhắn theo lịch' });
      await new Promise((r) => setTimeout(r, 100));
      window.__qx.setOnScreen({ shown: true });
      return document.getElementById('qx-busy').style.display;
    });
    assert.equal(early, 'none');
    await page.waitForFunction(() => document.getElementById('qx-busy').style.display === 'flex');
    await page.evaluate(() => window.__qx.setBusy({ busy: false, note: '' }));
  } finally {
    await page.closeAll();
  }
});

test('busy overlay while the page loads: shown once there is a body only if the lock is still held', async () => {
  const page = await openPage(env, { scale: 1, fresh: true });
  try {
    const qx = encodeURIComponent(JSON.stringify({ scale: 1, host: `127.0.0.1:${env.port}` }));
    for (const heldAtLoad of [false, true]) {
      // The rest of the page, its body included, comes only when the test lets it.
      await page.goto(`http://127.0.0.1:${env.port}/?slowHead=600000&qx=${qx}`, { waitUntil: 'commit' });
      await page.waitForFunction(() => window.__qx);
      const bodyless = await page.evaluate(async (held) => {
        window.__qx.setOnScreen({ shown: true });
        window.__qx.setBusy({ busy: true, note: 'Đang gửi' });
        await new Promise((r) => setTimeout(r, 800));
        const none = document.body === null;
        if (!held) window.__qx.setBusy({ busy: false, note: '' });
        return none;
      }, heldAtLoad);
      assert.equal(bodyless, true, 'the page had a body before the test let it come');
      await fetch(`http://127.0.0.1:${env.port}/__finish-slow`, { method: 'POST' });
      await page.waitForFunction(() => document.readyState === 'complete' && window.__fixture);
      await page.waitForTimeout(200);
      const shown = () => page.evaluate(() => document.getElementById('qx-busy')?.style.display === 'flex');
      assert.equal(await shown(), heldAtLoad, heldAtLoad ? 'still held: shown' : 'released: never shown');

      const tab = await page.evaluate(() => {
        const r = document.querySelector('[title="Danh bạ"]').getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      });
      await page.mouse.click(tab.x, tab.y);
      assert.equal(await page.evaluate(() => window.__fixture.userClicks.length), heldAtLoad ? 0 : 1);
      if (heldAtLoad) {
        await page.evaluate(() => window.__qx.setBusy({ busy: false, note: '' }));
        assert.equal(await shown(), false);
      }
    }
  } finally {
    await page.closeAll();
  }
});

test('cancelTask with wait stops the running task at its next pause and answers once it stopped', async () => {
  const page = await openPage(env, { query: 'slow=3000', fresh: true });
  try {
    await page.evaluate(() => window.__qx.__handle('task-1', 'sendMessage', { query: 'Lê Văn Minh', targetId: '2000000010', text: 'không được gửi' }));
    await page.waitForFunction(() => document.querySelector('#contact-search-input').value === 'Lê Văn Minh');
    assert.equal(await ok(page, 'cancelTask', { wait: true }), true);
    const answer = await page.evaluate(() => window.__calls.find((c) => c.cmd === 'bridge_result' && c.args.id === 'task-1')?.args);
    assert.equal(answer.ok, false);
    assert.match(answer.data, /^Error: Đã huỷ\n/);
    await page.waitForTimeout(600);
    assert.deepEqual((await fixture(page)).sent, [], 'nothing went out after the stop');

    // The stop is over: the next task runs normally.
    const sent = await ok(page, 'sendMessage', { query: 'Nguyễn Văn An', targetId: '2000000001', text: 'sau khi dừng' });
    assert.equal(sent.sent, true);
    assert.equal(await ok(page, 'cancelTask', { wait: true }), true, 'nothing runs: at once');
  } finally {
    await page.closeAll();
  }
});

test('the release form of the script has no debugging methods, even with the flag', async () => {
  const page = await openPage(env, { debug: true, script: await bundle('release') });
  try {
    for (const name of ['eval', 'dump', 'discover', 'wsLog', 'netLog']) {
      const r = await call(page, name, { code: '1' });
      assert.equal(r.ok, false);
      assert.match(r.data, new RegExp(`^Error: unknown method ${name}\\n`));
    }
    assert.equal(await ok(page, 'ping', null), 'pong');
    assert.equal(await page.evaluate(() => window.WebSocket.toString().includes('[native code]')), true, 'WebSocket not wrapped');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.closeAll();
  }
});

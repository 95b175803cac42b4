// contacts, threads and inbox read from the fixture, checked against the field rules the core's
// readers apply (a list of objects; texts, booleans, 64-bit integers only, null where allowed).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { call, ok, openPage, useBrowser } from './harness.mjs';

const env = useBrowser();
const T0 = 1700000000123;

const isText = (v) => typeof v === 'string';
const isTextOrNull = (v) => v === null || typeof v === 'string';
const isInt = (v) => Number.isSafeInteger(v);
const RULES = {
  RawContact: { id: isText, kind: isText, name: isText, avatar: isTextOrNull, source: isTextOrNull, hidden: (v) => typeof v === 'boolean' },
  RawThread: { id: isText, kind: isText, name: isText, avatar: isTextOrNull, pinned: (v) => typeof v === 'boolean', unread: isInt, lastMsgAt: (v) => v === null || isInt(v) },
  InboxItem: { id: isText, name: isText, kind: isText, unread: isInt, lastMsgMs: isInt, text: isText, sender: isTextOrNull, system: (v) => typeof v === 'boolean' },
};

function assertRecords(list, record) {
  assert.ok(Array.isArray(list), `${record} list is an array`);
  for (const item of list) {
    assert.equal(Object.getPrototypeOf(item), Object.prototype);
    for (const [field, check] of Object.entries(RULES[record])) {
      assert.ok(field in item, `${record} ${item.id} has ${field}`);
      assert.ok(check(item[field]), `${record} ${item.id}: ${field} = ${JSON.stringify(item[field])}`);
    }
  }
}

const byId = (list) => Object.fromEntries(list.map((x) => [x.id, x]));

// The conversation list as the user or an earlier task may leave it: scrolled to its end, where
// the rows of its top are not rendered.
const scrollListDown = (page) => page.evaluate(() => {
  document.querySelector('#conversationList').scrollTop = 1e6;
});
const listTop = (page) => page.evaluate(() => document.querySelector('#conversationList').scrollTop);

test('contacts: conversation list first, then friends and groups, hidden ids flagged', async () => {
  const page = await openPage(env);
  try {
    await scrollListDown(page);
    const list = await ok(page, 'contacts', null, 60000);
    assertRecords(list, 'RawContact');
    const ids = list.map((c) => c.id);
    assert.equal(new Set(ids).size, ids.length, 'each id once');
    // The 25 readable conversations (one name looks enciphered and is dropped) come first, in order.
    assert.deepEqual(ids.slice(0, 4), ['2000000001', 'g3000000001', '2000000006', 'g3000000002']);
    assert.equal(ids.filter((id) => id.startsWith('21')).length, 21, 'whole virtual list harvested');
    assert.ok(!ids.includes('2000000007'));
    const c = byId(list);
    assert.deepEqual(c['2000000001'], { id: '2000000001', kind: 'friend', name: 'Nguyễn Văn An', avatar: c['2000000001'].avatar, hidden: false, source: 'dom' });
    assert.match(c['2000000001'].avatar, /^http:\/\//);
    assert.equal(c['2000000009'].name, 'Em Gái', 'no-break space and blanks cleaned');
    assert.equal(c['2000000011'].name, 'Lê Văn Minh');
    assert.equal(ids.filter((id) => id.startsWith('23')).length, 20, 'whole friends list harvested');
    assert.deepEqual([c['g3000000002'].hidden, c['g3000000002'].source], [true, 'hidden'], 'stored hidden id');
    assert.equal(ids.indexOf('2000000002') > ids.indexOf('2100000021'), true, 'friends after conversations');
    assert.ok(!ids.some((id) => id.startsWith('h:') || id === '2000000008'), 'nothing revealed without a PIN');
    assert.equal(await page.evaluate(() => window.__fixture.state.tab), 'messages', 'back on the messages tab');
  } finally {
    await page.closeAll();
  }
});

test('contacts with the PIN reveals hidden conversations, by real id or by name', async () => {
  for (const [query, want] of [
    ['', [['2000000008', 'friend', 'Bí Mật'], ['g3000000003', 'group', 'Nhóm Kín']]],
    ['fault=hiddenNoRow', [['h:Bí Mật', 'friend', 'Bí Mật'], ['h:Nhóm Kín', 'group', 'Nhóm Kín']]],
  ]) {
    const page = await openPage(env, { query });
    try {
      const list = await ok(page, 'contacts', { hiddenPin: '1234' }, 60000);
      assertRecords(list, 'RawContact');
      const revealed = list.filter((x) => x.source === 'hidden' && x.id !== 'g3000000002');
      assert.deepEqual(revealed.map((x) => [x.id, x.kind, x.name]), want, query);
      assert.ok(revealed.every((x) => x.hidden === true));
      const calls = await page.evaluate(() => JSON.stringify(window.__calls));
      assert.ok(!calls.includes('1234'), 'the PIN never leaves the page');
      assert.equal(await page.evaluate(() => document.querySelector('#contact-search-input').value), '');
    } finally {
      await page.closeAll();
    }
  }
});

test('threads: whole list in order with pins, unread badges and times, from its top', async () => {
  for (const scrolled of [false, true]) {
    const page = await openPage(env);
    try {
      if (scrolled) await scrollListDown(page);
      await readThreads(page);
    } finally {
      await page.closeAll();
    }
  }
});

async function readThreads(page) {
  const list = await ok(page, 'threads', undefined, 30000);
  assertRecords(list, 'RawThread');
  assert.equal(list.length, 25);
  assert.deepEqual(list.slice(0, 3).map((x) => x.id), ['2000000001', 'g3000000001', '2000000006'], 'Zalo\'s order');
  const t = byId(list);
  const pick = (x) => [x.kind, x.name, x.pinned, x.unread, x.lastMsgAt];
  assert.deepEqual(pick(t['2000000001']), ['friend', 'Nguyễn Văn An', true, 2, Math.floor(T0 / 1000)]);
  assert.deepEqual(pick(t['g3000000001']), ['group', 'Nhóm Bán Hàng', false, 0, Math.floor((T0 + 5000) / 1000)]);
  assert.deepEqual(pick(t['2000000006']), ['friend', 'Trần Thị Hoa', false, 3, Math.floor((T0 + 9000) / 1000)], 'stranger count not doubled');
  assert.deepEqual(pick(t['g3000000002']), ['group', 'Nhóm Không Cờ', false, 1, null], 'no isGroup prop: kind from id; time 0: null');
  assert.equal(t['2000000007'], undefined, 'enciphered name skipped');
  assert.equal(await listTop(page), 0);
}

// New messages come in at the top of the list, and the inbox reads only the rendered rows.
test('methods that move the conversation list leave it at its top, also when they fail', async () => {
  const page = await openPage(env);
  try {
    // Opening a row far down through the search scrolls the list to it; the others start from a
    // list the user left scrolled.
    for (const [method, params, userScrolled] of [
      ['exportConversation', { query: 'Khách hàng 20', targetId: '2100000020', maxMessages: 5 }, false],
      ['sendMessage', { query: 'Khách hàng 21', targetId: '2100000021', text: 'Chào' }, false],
      ['sendMessage', { query: 'Không Có Ai', targetId: '2999999999', text: 'Chào' }, true],
      ['groupMembers', { query: 'Nhóm Bán Hàng', targetId: 'g3000000001', maxMembers: 3 }, true],
      ['addFriendByPhone', { phone: '0912345678', message: 'Chào' }, true],
      ['recallAllPending', null, true],
      ['contacts', { hiddenPin: '1234' }, true],
    ]) {
      if (userScrolled) await scrollListDown(page);
      await call(page, method, params, 60000);
      assert.equal(await listTop(page), 0, `${method} ${JSON.stringify(params)}`);
    }
  } finally {
    await page.closeAll();
  }
});

test('inbox: rendered rows only, never switching tabs', async () => {
  const page = await openPage(env);
  try {
    const list = await ok(page, 'inbox', null);
    assertRecords(list, 'InboxItem');
    assert.ok(list.length > 4 && list.length < 25, `only rendered rows (${list.length})`);
    const i = byId(list);
    assert.deepEqual(i['2000000001'], { id: '2000000001', name: 'Nguyễn Văn An', kind: 'friend', unread: 2, lastMsgMs: T0, text: 'Chào bạn', sender: 'Nguyễn Văn An', system: false });
    assert.deepEqual(i['g3000000001'], { id: 'g3000000001', name: 'Nhóm Bán Hàng', kind: 'group', unread: 0, lastMsgMs: T0 + 5000, text: '', sender: null, system: true });
    assert.equal(i['2000000006'].unread, 3);
    assert.equal(i['g3000000002'].kind, 'friend', 'no isGroup prop: friend');
    assert.deepEqual([i['2000000007'].name, i['2000000007'].lastMsgMs], ['', 0], 'kept with an empty name');

    await page.evaluate(() => document.querySelector('[title="Danh bạ"]').click());
    assert.deepEqual(await ok(page, 'inbox', null), []);
    assert.equal(await page.evaluate(() => window.__fixture.state.tab), 'contacts');
  } finally {
    await page.closeAll();
  }
});

// New messages come in at the top of the list. A list scrolled while nobody uses the page is read
// from its top at once; one the user scrolled stays where they put it while they use the page, and
// is read from its top once they have left the page alone for a while (20 s, a tenth of it under
// the tests' timer scale).
test('inbox: a scrolled list is read from its top unless the user is at work on the page', async () => {
  const page = await openPage(env);
  try {
    const topRow = async () => byId(await ok(page, 'inbox', null))['2000000001'];
    await scrollListDown(page);
    assert.equal((await topRow())?.text, 'Chào bạn', 'scrolled by a task, nobody at the page');
    assert.equal(await listTop(page), 0);

    const box = await page.locator('#conversationList').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, 600);
    await page.waitForFunction(() => document.querySelector('#conversationList').scrollTop >= 600);
    const scrolled = await listTop(page);
    assert.equal(await topRow(), undefined, 'the top row is not drawn');
    assert.equal(await listTop(page), scrolled, 'the list stays where the user put it');

    await page.waitForTimeout(2500);
    assert.equal((await topRow())?.text, 'Chào bạn', 'read from the top once the user left it alone');
    assert.equal(await listTop(page), 0, 'and left there');
  } finally {
    await page.closeAll();
  }
});

test('a logged-out page gives empty lists, not errors', async () => {
  const page = await openPage(env, { query: 'loggedOut=1' });
  try {
    for (const m of ['contacts', 'threads', 'inbox']) {
      const r = await call(page, m, null);
      assert.deepEqual([r.ok, r.data], [true, []], m);
    }
  } finally {
    await page.closeAll();
  }
});

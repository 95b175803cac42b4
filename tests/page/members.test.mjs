// groupMembers and the friend invitation methods against the fixture's member panel, profile
// dialogs, stranger strip and sent-invitation list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { call, events, ok, openPage, useBrowser } from './harness.mjs';

const env = useBrowser();
const SALES = { query: 'Nhóm Bán Hàng', targetId: 'g3000000001' };
const VIA_SALES = { groupQuery: 'Nhóm Bán Hàng', groupId: 'g3000000001' };
const firstLine = (r) => r.data.split('\n')[0];

test('group members: rows read once, roles, stored ids, progress', async () => {
  const page = await openPage(env);
  try {
    await page.evaluate(() => window.__fixture.storeReady);
    const r = await ok(page, 'groupMembers', { ...SALES, withIds: false }, 60000);
    assert.deepEqual([r.groupId, r.name, r.me, r.total, r.restricted], ['g3000000001', 'Nhóm Bán Hàng', 'Tester Một', 18, false]);
    assert.equal(r.members.length, 18);
    const pick = (name) => r.members.filter((m) => m.name === name).map((m) => [m.uid, m.role, m.me, m.isFriend]);
    assert.deepEqual(pick('Tester Một'), [[null, 'admin', true, true]]);
    assert.deepEqual(pick('Nguyễn Văn An'), [[null, 'owner', false, true]]);
    assert.deepEqual(pick('Cường'), [[null, 'member', false, false]]);
    assert.equal(pick('Dung').length, 2, 'same name, different pictures: both kept');
    assert.equal(r.memberIds.length, 18);
    assert.equal(r.friendIds.length, 8);
    const progress = await events(page, 'members-progress');
    assert.deepEqual(progress.map((p) => p.phase), ['names', 'names', 'names', 'done']);
    assert.deepEqual(progress.at(-1), { phase: 'done', done: 18, total: 18 });
    assert.equal(await page.evaluate(() => document.querySelectorAll('.zl-modal').length), 0);

    const withIds = await ok(page, 'groupMembers', { ...SALES, withIds: true, maxMembers: 10 }, 60000);
    assert.equal(withIds.members.length, 10);
    assert.ok(withIds.members.every((m) => /^\d{10}$/.test(m.uid)));
    assert.deepEqual(withIds.members.slice(4, 6).map((m) => [m.name, m.uid]), [['Dung', '2000000004'], ['Dung', '2000000005']]);
    const limited = (await events(page, 'members-progress')).slice(progress.length);
    assert.ok(limited.every((p) => p.total <= 10) && limited.at(-1).phase === 'done');
    assert.ok(limited.some((p) => p.phase === 'ids'));

    const other = await ok(page, 'groupMembers', { query: 'Nhóm Không Cờ', targetId: 'g3000000002' }, 60000);
    assert.deepEqual([other.total, other.restricted, other.memberIds], [1234, true, ['2000000001']]);
    assert.deepEqual(await ok(page, 'friendIds', null), ['2000000001', '2000000002', '2000000004', '2000000005',
      '2000000009', '2000000010', '2000000011', '2000000012']);
  } finally {
    await page.closeAll();
  }
});

// Only a row that offers Zalo's button is a stranger's: names may hold its words.
test('group members: a name holding "Kết bạn" is no invitation button', async () => {
  const page = await openPage(env);
  try {
    const people = [['Kết bạn Online', true], ['Kết bạn Online', false], ['Kết bạn', true], ['Kết bạn', false]];
    await page.evaluate((list) => {
      window.__fixture.data.convs.find((c) => c.id === 'g3000000002').members = list.map(([name, friend], i) => ({
        uid: String(2700000001 + i), name, role: 'member', friend, file: friend ? 'avatar.svg' : 'avatar2.svg',
      }));
    }, people);
    const r = await ok(page, 'groupMembers', { query: 'Nhóm Không Cờ', targetId: 'g3000000002' }, 60000);
    assert.deepEqual(r.members.map((m) => [m.name, m.isFriend, m.me]), people.map(([name, friend]) => [name, friend, false]));
  } finally {
    await page.closeAll();
  }
});

test('group members: failures and cancellation', async () => {
  const page = await openPage(env);
  try {
    let r = await call(page, 'groupMembers', { query: 'Nguyễn Văn An', targetId: '2000000001' }, 60000);
    assert.equal(firstLine(r), 'Error: đây không phải nhóm (không thấy nút thành viên)');

    await page.evaluate(() => { window.__fixture.faults.noMemberPanel = true; });
    r = await call(page, 'groupMembers', SALES, 60000);
    assert.equal(firstLine(r), 'Error: không mở được danh sách thành viên');
    await page.evaluate(() => { window.__fixture.faults.noMemberPanel = false; });

    // Cancel once the first progress report shows the scan running.
    const done = call(page, 'groupMembers', { ...SALES, withIds: true }, 60000);
    await page.waitForFunction(() => window.__calls.some((c) => c.args.kind === 'members-progress'));
    assert.equal(await ok(page, 'cancelTask', null), true);
    r = await done;
    assert.equal(firstLine(r), 'Error: Đã huỷ');
  } finally {
    await page.closeAll();
  }
});

test('invitations to a group member: send, already pending, recall, friends', async () => {
  const page = await openPage(env);
  try {
    const greeting = 'Chào anh, '.repeat(20);
    const cuong = { ...VIA_SALES, name: 'Cường', uid: '2000000003' };
    let r = await ok(page, 'addFriend', { ...cuong, message: greeting }, 60000);
    assert.deepEqual(r, { sent: true, buttons: ['Ảnh', 'Gọi điện', 'Thu hồi lời mời'] });
    let invites = await page.evaluate(() => window.__fixture.invites);
    assert.deepEqual(invites, [{ op: 'send', uid: '2000000003', message: greeting.slice(0, 150) }]);

    r = await ok(page, 'addFriend', { ...cuong, message: 'lần hai' }, 60000);
    assert.deepEqual(r, { sent: false, already: 'pending', buttons: ['Ảnh', 'Gọi điện', 'Thu hồi lời mời'] });

    r = await ok(page, 'recallFriendRequest', cuong, 60000);
    assert.deepEqual(r, { recalled: true, state: 'not_pending', buttons: ['Ảnh', 'Gọi điện', 'Kết bạn'] });
    invites = await page.evaluate(() => window.__fixture.invites);
    assert.deepEqual(invites.map((i) => i.op), ['send', 'recall']);

    const binh = { ...VIA_SALES, name: 'Lý Thị Bình', uid: '2000000002' };
    assert.equal((await ok(page, 'addFriend', { ...binh, message: 'x' }, 60000)).already, 'friend');
    assert.equal((await ok(page, 'recallFriendRequest', binh, 60000)).state, 'friend');
    assert.equal((await ok(page, 'addFriend', { ...VIA_SALES, name: 'Tester Một', message: 'x' }, 60000)).already, 'none');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.zl-modal').length), 0);

    for (const [fault, text] of [['noGreeting', 'Zalo không mở hộp lời mời kết bạn'], ['inviteStuck', 'Zalo không nhận lời mời (hộp vẫn mở)']]) {
      await page.evaluate((f) => {
        Object.assign(window.__fixture.faults, { noGreeting: false, inviteStuck: false, [f]: true });
      }, fault);
      const f = await call(page, 'addFriend', { ...cuong, message: 'x' }, 60000);
      assert.equal(firstLine(f), 'Error: ' + text);
      assert.equal(await page.evaluate(() => document.querySelectorAll('.zl-modal').length), 0, 'no dialog left open');
    }
  } finally {
    await page.closeAll();
  }
});

test('invitations by phone number', async () => {
  const page = await openPage(env);
  try {
    const hoa = { phone: '0912345678' };
    assert.deepEqual(await ok(page, 'addFriendByPhone', { ...hoa, message: 'Chào chị' }, 60000), { sent: true, matched: 'Trần Thị Hoa' });
    assert.deepEqual(await ok(page, 'addFriendByPhone', { ...hoa, message: 'x' }, 60000), { sent: false, already: 'pending', matched: 'Trần Thị Hoa' });
    assert.deepEqual(await ok(page, 'recallFriendRequestByPhone', hoa, 60000), { recalled: true, state: 'not_pending' });
    assert.deepEqual(await ok(page, 'recallFriendRequestByPhone', hoa, 60000), { recalled: false, state: 'not_pending' });
    const bao = { phone: '0987654321' };
    assert.deepEqual(await ok(page, 'addFriendByPhone', { ...bao, message: 'x' }, 60000), { sent: false, already: 'friend', matched: 'Phạm Quốc Bảo' });
    assert.deepEqual(await ok(page, 'recallFriendRequestByPhone', bao, 60000), { recalled: false, state: 'friend' });
    // A greeting the core has cut to 150 characters arrives whole, emoji (two UTF-16 units) included.
    const smiles = '🙂'.repeat(100) + 'a'.repeat(50);
    assert.deepEqual(await ok(page, 'addFriendByPhone', { ...hoa, message: smiles }, 60000), { sent: true, matched: 'Trần Thị Hoa' });
    const invites = await page.evaluate(() => window.__fixture.invites);
    assert.deepEqual(invites, [
      { op: 'send', uid: '2000000006', message: 'Chào chị' },
      { op: 'recall', uid: '2000000006' },
      { op: 'send', uid: '2000000006', message: smiles },
    ]);
  } finally {
    await page.closeAll();
  }
});

// The strip's buttons are read in the open chat only, by their whole labels: a conversation, a
// preview, a message or the stranger's own name holding the words is no recall button.
test('invitations by phone number see through words that look like the strip\'s buttons', async () => {
  for (const [decoy, phone, matched, setUp] of [
    ['a conversation named "Thu Hồi"', '0912345678', 'Trần Thị Hoa', () => {
      window.__fixture.data.convs.unshift({ id: '2600000001', name: 'Thu Hồi', isGroup: false, unread: 1,
        preview: { messageTime: Date.now(), message: 'Chào shop', dName: 'Thu Hồi' }, messages: [], older: [] });
    }],
    ['a recalled message\'s preview', '0912345678', 'Trần Thị Hoa', () => {
      window.__fixture.data.convs[1].preview = { messageTime: Date.now(), message: 'Tin nhắn đã được thu hồi', dName: 'Nhóm Bán Hàng' };
    }],
    ['messages in the chat', '0912345678', 'Trần Thị Hoa', () => {
      const hoa = window.__fixture.data.convs.find((c) => c.id === '2000000006');
      for (const text of ['Thu hồi', 'Tin nhắn đã được thu hồi', 'Huỷ lời mời']) {
        hoa.messages.push({ id: window.__fixture.newMessageId(), me: false, text, ts: Date.now() });
      }
    }],
    ['a stranger named "Thu Hồi"', '0911222333', 'Thu Hồi', () => {
      window.__fixture.data.phones['0911222333'] = { uid: '2600000002', name: 'Thu Hồi', friend: false };
    }],
  ]) {
    const page = await openPage(env);
    try {
      await page.evaluate(setUp);
      await page.evaluate(() => window.__fixture.render());
      assert.deepEqual(await ok(page, 'addFriendByPhone', { phone, message: 'Chào bạn' }, 60000), { sent: true, matched }, decoy);
      assert.deepEqual(await ok(page, 'recallFriendRequestByPhone', { phone }, 60000), { recalled: true, state: 'not_pending' }, decoy);
      assert.deepEqual((await page.evaluate(() => window.__fixture.invites)).map((i) => i.op), ['send', 'recall'], decoy);
    } finally {
      await page.closeAll();
    }
  }
});

test('recall every pending invitation from the sent list', async () => {
  const page = await openPage(env, { query: 'fault=recallStuck' });
  try {
    let r = await call(page, 'recallAllPending', null, 60000);
    assert.equal(firstLine(r), 'Error: Zalo không thu hồi được lời mời của Ông Một (đã thu hồi 0)');
    await page.evaluate(() => { window.__fixture.faults.recallStuck = false; });
    assert.equal(await ok(page, 'cancelTask', null), true);
    r = await ok(page, 'recallAllPending', null, 60000);
    assert.deepEqual(r, { recalled: 2, names: ['Ông Một', 'Bà Hai'], emptyAfter: true });
    assert.equal(await page.evaluate(() => window.__fixture.state.tab), 'messages');
    assert.deepEqual(await ok(page, 'recallAllPending', null, 60000), { recalled: 0, names: [], emptyAfter: true });
  } finally {
    await page.closeAll();
  }
});

test('recalled invitations are named by their people, not by the card\'s status line', async () => {
  // Names that hold the words of the status line or of the recall action are still names.
  const names = ['Ông Một', 'Thu Hồi', 'CLB Kết Bạn 4 Phương', 'Lời Mời Shop', 'Đã Gửi', 'Lời mời', 'Đã gửi lời mời',
    'Đã gửi lời mời kết bạn'];
  for (const query of ['', 'fault=sentLabel']) {
    const page = await openPage(env, { query });
    try {
      await page.evaluate((list) => {
        window.__fixture.data.sentInvites.splice(0, Infinity, ...list.map((name, i) => ({ uid: String(2400000001 + i), name })));
      }, names);
      const r = await ok(page, 'recallAllPending', null, 60000);
      assert.deepEqual(r, { recalled: names.length, names, emptyAfter: true }, query || 'no status line');
    } finally {
      await page.closeAll();
    }
  }
});

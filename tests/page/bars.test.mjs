// The bars the bridge injects into Zalo's chat view, the popovers, the toast and fillComposer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { events, fixture, ok, openPage, useBrowser } from './harness.mjs';

const env = useBrowser();
const open = (page, id) => page.evaluate((i) => window.__fixture.openConv(i), id);
const textOf = (page, sel) => page.evaluate((s) => Array.from(document.querySelectorAll(s), (e) => e.textContent), sel);
const toastNow = (page) => page.evaluate(() => {
  const t = document.getElementById('qx-toast');
  return t && t.style.display !== 'none' ? { text: t.textContent, err: t.classList.contains('qx-err') } : null;
});

test('quick replies bar: placed above the toolbar, chips, put back when dropped', async () => {
  const page = await openPage(env);
  try {
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => document.getElementById('qx-quick')), null, 'no conversation, no bar');
    await open(page, '2000000001');
    await page.waitForFunction(() => document.getElementById('qx-quick')?.style.display === 'flex');
    assert.equal(await page.evaluate(() => document.getElementById('qx-quick').nextElementSibling.className), 'chat-box-bar');
    assert.deepEqual(await textOf(page, '#qx-quick > *'), ['Torvane:', '⏰ Gửi sau…', 'chưa có mẫu tin (thêm ở tab Cài đặt → Mẫu tin nhắn)']);

    for (const bad of [null, { id: 1 }, 'x']) {
      await page.evaluate((v) => window.__qx.setQuickReplies(v), bad);
      assert.equal((await textOf(page, '#qx-quick .qx-muted')).length, 1);
    }
    const long = 'Chào {name}! '.repeat(40);
    await page.evaluate((t) => window.__qx.setQuickReplies([{ id: 't1', name: 'Chào khách', text: t }, { id: 't2', name: 'Báo giá' }]), long);
    assert.deepEqual(await textOf(page, '#qx-quick .qx-chip'), ['⏰ Gửi sau…', 'Chào khách', 'Báo giá']);
    const tips = await page.evaluate(() => Array.from(document.querySelectorAll('#qx-quick .qx-chip'), (e) => e.title));
    assert.deepEqual(tips.slice(1), [long.slice(0, 300), '']);

    await page.click('#qx-quick .qx-chip:nth-child(3)');
    await open(page, 'g3000000001');
    await page.waitForFunction(() => document.getElementById('qx-quick')?.style.display === 'flex');
    await page.click('#qx-quick .qx-chip:nth-child(3)');
    assert.deepEqual(await events(page, 'quick-reply'), [{ id: 't1', thread: 'Nguyễn Văn An' }, { id: 't1', thread: 'Nhóm Bán Hàng' }]);

    await page.evaluate(() => document.getElementById('qx-quick').remove());
    await page.waitForFunction(() => document.querySelectorAll('#qx-quick .qx-chip').length === 3);
  } finally {
    await page.closeAll();
  }
});

test('bars follow changes of the page, and a quiet page runs no placement', async () => {
  const page = await openPage(env);
  try {
    await open(page, '2000000001');
    await page.waitForFunction(() => document.getElementById('qx-quick')?.style.display === 'flex');
    await page.waitForTimeout(200);
    // Every placement looks the conversation bar's anchor, the chat header, up in the document.
    await page.evaluate(() => {
      window.__lookups = 0;
      const qs = Document.prototype.querySelector;
      Document.prototype.querySelector = function (sel, ...a) {
        if (String(sel).includes('#chatViewContainer')) window.__lookups++;
        return qs.call(this, sel, ...a);
      };
    });
    await page.waitForTimeout(1000); // 25 placements at the former fixed cadence (scaled)
    assert.equal(await page.evaluate(() => window.__lookups), 0);

    // A change of an attribute alone hides the composer, and the bar with it; undone, it comes back.
    const shown = () => page.evaluate(() => document.getElementById('qx-quick').style.display);
    await page.evaluate(() => { document.getElementById('richInput').style.display = 'none'; });
    await page.waitForFunction(() => document.getElementById('qx-quick').style.display === 'none');
    await page.evaluate(() => { document.getElementById('richInput').style.display = ''; });
    await page.waitForFunction(() => document.getElementById('qx-quick').style.display === 'flex');
    assert.equal(await shown(), 'flex');
  } finally {
    await page.closeAll();
  }
});

test('conversation bar follows the open conversation and its info', async () => {
  const page = await openPage(env);
  try {
    await page.waitForFunction(() => document.getElementById('qx-head'));
    const bar = () => textOf(page, '#qx-head > *');
    assert.deepEqual(await bar(), ['🤖 Tự trả lời: không rõ hội thoại', '📝 Ghi chú', '📤 Xuất hội thoại']);
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#qx-head button'), (b) => b.disabled)), [true, true, true]);
    assert.deepEqual(await events(page, 'thread-open'), []);

    await open(page, '2000000001');
    await page.waitForFunction(() => window.__calls.some((c) => c.args.kind === 'thread-open'));
    assert.deepEqual(await events(page, 'thread-open'), [{ id: '2000000001', name: 'Nguyễn Văn An' }]);
    assert.equal((await bar())[0], '🤖 Tự trả lời: …');

    const info = { id: '2000000001', note: '', autoReply: { mode: 'default' }, globalOn: false, rules: [], templates: [], excluded: true, tags: ['VIP', 'Sỉ'] };
    await page.evaluate((i) => window.__qx.setThreadInfo({ ...i, id: 'g3000000001' }), info);
    assert.equal((await bar())[0], '🤖 Tự trả lời: …', 'info of another conversation is ignored');
    await page.evaluate((i) => window.__qx.setThreadInfo(i), info);
    assert.deepEqual(await bar(), ['🤖 Tự trả lời: theo luật chung (đang tắt)', '📝 Ghi chú', '📤 Xuất hội thoại', '⛔ Không gửi', 'VIP', 'Sỉ']);
    for (const [autoReply, label] of [[{ mode: 'on', label: '' }, 'bật: ?'], [{ mode: 'off' }, 'tắt cho hội thoại này'], [null, 'theo luật chung']]) {
      await page.evaluate(([i, a]) => window.__qx.setThreadInfo({ ...i, globalOn: true, autoReply: a }), [info, autoReply]);
      assert.equal((await bar())[0], '🤖 Tự trả lời: ' + label);
    }

    // Note: typed, saved once on leaving the field, not again when unchanged.
    await page.click('#qx-head button:nth-child(2)');
    await page.fill('#qx-note', 'Địa chỉ: Quận 1');
    await page.click('#qx-head button:nth-child(3)');
    await page.evaluate(() => document.getElementById('qx-note')?.blur());
    await page.waitForTimeout(200);
    assert.deepEqual(await events(page, 'note-save'), [{ id: '2000000001', name: 'Nguyễn Văn An', text: 'Địa chỉ: Quận 1' }]);
    assert.deepEqual(await events(page, 'export'), [{ id: '2000000001', name: 'Nguyễn Văn An' }]);

    // A switch drops the info and closes the popover.
    await page.click('#qx-head button:nth-child(1)');
    assert.equal((await textOf(page, '.qx-pop .qx-pop-title'))[0], 'Tự trả lời cho Nguyễn Văn An');
    await open(page, 'g3000000001');
    await page.waitForFunction(() => window.__calls.filter((c) => c.args.kind === 'thread-open').length === 2);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.qx-pop').length), 0);
    await page.evaluate((i) => window.__qx.setThreadInfo(i), info);
    assert.equal((await bar())[0], '🤖 Tự trả lời: …', 'a late answer for the old conversation changes nothing');
    await page.evaluate(() => window.__qx.refreshThread());
    assert.equal((await events(page, 'thread-open')).length, 3);
  } finally {
    await page.closeAll();
  }
});

// A task or the user scrolls Zalo's list away from the open conversation: its row is no longer
// drawn, and the bar keeps the conversation while the chat header still names it.
test('conversation bar keeps the open conversation whose row scrolled out of the list', async () => {
  const page = await openPage(env);
  try {
    await open(page, '2100000021');
    await page.waitForFunction(() => window.__calls.some((c) => c.args.kind === 'thread-open'));
    await page.evaluate(() => { document.querySelector('#conversationList').scrollTop = 0; });
    assert.equal(await page.evaluate(() => document.querySelector('#conversationList .conv-item.selected')), null,
      'the open row is no longer drawn');
    await page.waitForTimeout(700);
    assert.deepEqual(await events(page, 'thread-open'), [{ id: '2100000021', name: 'Khách hàng 21' }]);
    assert.equal((await textOf(page, '#qx-head > *'))[0], '🤖 Tự trả lời: …');
    await page.click('#qx-head button:nth-child(3)');
    assert.deepEqual(await events(page, 'export'), [{ id: '2100000021', name: 'Khách hàng 21' }]);

    await open(page, '2000000001');
    await page.waitForFunction(() => window.__calls.filter((c) => c.args.kind === 'thread-open').length === 2);
    assert.deepEqual((await events(page, 'thread-open'))[1], { id: '2000000001', name: 'Nguyễn Văn An' });
  } finally {
    await page.closeAll();
  }
});

// Names are not unique: a conversation opened since, or a header showing another picture, is not
// the conversation the bar knew, whatever name the header shows.
test('conversation bar never takes a namesake for the conversation it knew', async () => {
  const namesake = { id: '2000000013', name: 'Nguyễn Văn An' };
  for (const [how, openNamesake] of [
    ['through the search box, same picture', async (page) => {
      await page.fill('#contact-search-input', namesake.name);
      await page.locator('#searchResults .search-row').nth(1).click();
    }],
    ['without a click, another picture', (page) => page.evaluate((b) => {
      window.__fixture.openConv(b.id, { name: b.name, file: 'avatar2.svg' });
    }, namesake)],
  ]) {
    const page = await openPage(env);
    try {
      // A friend never written to: opening the chat gives it no row in the list.
      await page.evaluate((b) => {
        window.__fixture.faults.noNewRow = true;
        window.__fixture.data.friends.push({ id: b.id, name: b.name });
      }, namesake);
      await open(page, '2000000001');
      await page.waitForFunction(() => window.__calls.some((c) => c.args.kind === 'thread-open'));
      await page.evaluate(() => window.__qx.setThreadInfo({ id: '2000000001', note: 'khách cũ', autoReply: { mode: 'off' },
        globalOn: true, rules: [], templates: [], excluded: false, tags: [] }));
      await openNamesake(page);
      await page.waitForFunction((id) => window.__fixture.state.current === id, namesake.id);
      await page.waitForTimeout(300);
      assert.deepEqual(await events(page, 'thread-open'), [{ id: '2000000001', name: 'Nguyễn Văn An' }], how);
      assert.deepEqual(await textOf(page, '#qx-head > *'), ['🤖 Tự trả lời: không rõ hội thoại', '📝 Ghi chú', '📤 Xuất hội thoại'], how);
      assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#qx-head button'), (b) => b.disabled)), [true, true, true], how);
    } finally {
      await page.closeAll();
    }
  }
});

// The runner or auto-reply can open another conversation while the user types a note: the note
// still goes to the conversation it was typed for, once, and never to the one opened since.
test('a note typed before a switch made without a click is saved to its own conversation', async () => {
  const page = await openPage(env, { scale: 1 });
  try {
    const info = (id) => ({ id, note: '', autoReply: { mode: 'default' }, globalOn: false, rules: [], templates: [], excluded: false, tags: [] });
    const opened = (n) => page.waitForFunction((k) => window.__calls.filter((c) => c.args.kind === 'thread-open').length === k, n);
    await open(page, '2000000001');
    await opened(1);
    await page.evaluate((i) => window.__qx.setThreadInfo(i), info('2000000001'));
    await page.click('#qx-head button:nth-child(2)');
    // Typed, and the conversation changes while the 900 ms save is still waiting.
    await page.evaluate(() => {
      const area = document.getElementById('qx-note');
      area.value = 'Giao hàng sau 17h';
      area.dispatchEvent(new Event('input', { bubbles: true }));
      window.__fixture.openConv('g3000000001');
    });
    await opened(2);
    await page.evaluate((i) => window.__qx.setThreadInfo(i), info('g3000000001'));
    await page.waitForTimeout(1200);
    assert.deepEqual(await events(page, 'note-save'), [{ id: '2000000001', name: 'Nguyễn Văn An', text: 'Giao hàng sau 17h' }]);
    assert.equal(await page.evaluate(() => document.getElementById('qx-note')), null, 'the editor closed with the switch');
  } finally {
    await page.closeAll();
  }
});

// Tests that read toasts run at real speed: a toast lasts 4 s, which the usual timer scale makes
// too short to read reliably on a busy machine.
test('auto-reply popover saves a choice, or refuses "on" with nothing to choose', async () => {
  const page = await openPage(env, { scale: 1 });
  try {
    await open(page, '2000000001');
    await page.waitForFunction(() => window.__calls.some((c) => c.args.kind === 'thread-open'));
    const base = { id: '2000000001', note: '', globalOn: true, excluded: false, tags: [] };
    await page.evaluate((i) => window.__qx.setThreadInfo({ ...i, autoReply: { mode: 'default' }, rules: [], templates: [] }), base);
    await page.click('#qx-head button:nth-child(1)');
    assert.deepEqual(await textOf(page, '.qx-pop option'), ['chưa có luật / mẫu nào']);
    await page.check('.qx-pop input[value="on"]');
    await page.click('.qx-pop .qx-primary');
    assert.deepEqual(await toastNow(page), { text: 'Chưa có luật hay mẫu để chọn (thêm ở tab Trả lời tự động / Cài đặt).', err: true });
    assert.deepEqual(await events(page, 'autoreply-set'), []);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.qx-pop').length), 1, 'stays open');

    await page.evaluate((i) => window.__qx.setThreadInfo({
      ...i, autoReply: { mode: 'on', source: 'template', refId: 'tp2', label: 'Mẫu 2' },
      rules: [{ id: 'r1', label: 'Giá' }], templates: [{ id: 'tp1', name: 'Mẫu 1' }, { id: 'tp2', name: 'Mẫu 2' }],
    }), base);
    await page.click('#qx-head button:nth-child(1)');
    assert.equal(await page.evaluate(() => document.querySelector('.qx-pop select').value), 'tpl:tp2');
    await page.selectOption('.qx-pop select', 'rule:r1');
    await page.click('.qx-pop .qx-primary');
    await page.click('#qx-head button:nth-child(1)');
    await page.check('.qx-pop input[value="off"]');
    await page.click('.qx-pop .qx-primary');
    assert.deepEqual(await events(page, 'autoreply-set'), [
      { id: '2000000001', name: 'Nguyễn Văn An', mode: 'on', source: 'rule', refId: 'r1' },
      { id: '2000000001', name: 'Nguyễn Văn An', mode: 'off', source: 'template', refId: 'tp2' },
    ]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.qx-pop').length), 0);
  } finally {
    await page.closeAll();
  }
});

test('toast, fillComposer and send later', async () => {
  const page = await openPage(env, { scale: 1 });
  try {
    await open(page, '2000000001');
    await page.waitForFunction(() => document.getElementById('qx-quick')?.style.display === 'flex');
    await page.click('#qx-quick .qx-sched');
    assert.deepEqual(await toastNow(page), { text: 'Soạn nội dung trong ô chat trước, rồi bấm Gửi sau.', err: true });

    assert.deepEqual(await ok(page, 'fillComposer', { text: 'Dòng một\n\n\n\nDòng\u00a0hai  ' }), { ok: true });
    const { log, sent } = await fixture(page);
    assert.deepEqual([log.at(-1).op, sent.length], ['paste-text', 0], 'typed, not sent');

    await page.click('#qx-quick .qx-sched');
    assert.deepEqual(await textOf(page, '.qx-pop .qx-grid button'), ['15 phút nữa', '1 giờ nữa', '3 giờ nữa',
      (await page.evaluate(() => new Date().getHours())) >= 20 ? 'Tối mai 20:00' : 'Tối nay 20:00', 'Sáng mai 08:00', 'Trưa mai 11:30']);
    const before = Math.floor(Date.now() / 1000);
    await page.click('.qx-pop .qx-grid button:nth-child(2)');
    const [sched] = await events(page, 'schedule');
    assert.deepEqual({ ...sched, runAt: 0 }, { id: '2000000001', name: 'Nguyễn Văn An', text: 'Dòng một\n\nDòng hai', runAt: 0 });
    assert.ok(Math.abs(sched.runAt - (before + 3600)) <= 5, `${sched.runAt} vs ${before + 3600}`);

    for (const [value, text] of [['', 'Giờ không hợp lệ'], ['2001-01-01T10:00', 'Chọn một thời điểm trong tương lai']]) {
      await page.click('#qx-quick .qx-sched');
      await page.fill('.qx-pop input[type="datetime-local"]', value);
      await page.click('.qx-pop .qx-primary');
      assert.deepEqual(await toastNow(page), { text, err: true });
    }
    await page.fill('.qx-pop input[type="datetime-local"]', '2099-05-06T07:08');
    await page.click('.qx-pop .qx-primary');
    assert.equal((await events(page, 'schedule')).at(-1).runAt, Math.floor(new Date('2099-05-06T07:08').getTime() / 1000));

    // Toast: dark unless ok is false; a second one replaces the first; clearComposer empties the editor.
    assert.deepEqual(await ok(page, 'toast', { text: 'Đã lên lịch', ok: true, clearComposer: true }), { ok: true });
    assert.deepEqual(await toastNow(page), { text: 'Đã lên lịch', err: false });
    assert.equal(await page.evaluate(() => document.getElementById('richInput').classList.contains('empty')), true);
    await page.evaluate(() => window.__qx.toast({ text: 'Lỗi', ok: false }));
    assert.deepEqual(await toastNow(page), { text: 'Lỗi', err: true });
    await page.waitForFunction(() => document.getElementById('qx-toast').style.display === 'none');
  } finally {
    await page.closeAll();
  }
});

test('send later presets switch to tomorrow evening at 20:00', async () => {
  for (const [time, label] of [['2026-03-10T19:59:00', 'Tối nay 20:00'], ['2026-03-10T20:00:00', 'Tối mai 20:00']]) {
    const page = await openPage(env, { fresh: true });
    try {
      await page.clock.setFixedTime(new Date(time));
      await open(page, '2000000001');
      await page.waitForFunction(() => document.getElementById('qx-quick')?.style.display === 'flex');
      await ok(page, 'fillComposer', { text: 'hẹn giờ' });
      await page.click('#qx-quick .qx-sched');
      assert.equal((await textOf(page, '.qx-pop .qx-grid button'))[3], label);
      await page.click('.qx-pop .qx-grid button:nth-child(4)');
      const [sched] = await events(page, 'schedule');
      const want = new Date(time);
      if (label === 'Tối mai 20:00') want.setDate(want.getDate() + 1);
      want.setHours(20, 0, 0, 0);
      assert.equal(sched.runAt, want.getTime() / 1000);
    } finally {
      await page.closeAll();
    }
  }
});

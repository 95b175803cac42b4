import { nextDialog, toast, useBrowser } from './harness.js';
import { SETTINGS, SHOP, calls, emit, hold, release, serve, settingsCommands } from '../stand-in.js';

const open = useBrowser();

const NOW = Math.floor(Date.now() / 1000);
const rule = (id, extra) => ({
  id,
  accountId: 'a1',
  matchMode: 'contains',
  scope: 'all',
  reply: 'Shop gửi bảng giá',
  cooldownSecs: 0,
  enabled: true,
  createdAt: NOW - 100,
  updatedAt: NOW - 100,
  ...extra,
});

const fixture = () => ({
  settings: { ...SETTINGS },
  rules: [
    rule('r1', { keywords: 'giá, bảng giá\nship', cooldownSecs: 1800 }),
    rule('r2', { keywords: 'địa chỉ', matchMode: 'starts', scope: 'group', cooldownSecs: 100, enabled: false }),
  ],
  log: [
    { id: 3, accountId: 'a1', targetId: 't3', targetName: 'An', ruleId: 'r1', incoming: 'giá?', reply: 'Shop gửi bảng giá', error: null, at: NOW - 5 },
    { id: 2, accountId: 'a1', targetId: 't4', targetName: 'Bình', ruleId: 'r1', incoming: 'ship?', reply: '', error: 'Không gửi được', at: NOW - 5 },
  ],
  overrides: [
    { targetId: 't1', targetName: '', mode: 'off', label: '', updatedAt: NOW },
    { targetId: 't2', targetName: 'Nhóm B', mode: 'rule', label: 'Luật riêng', updatedAt: NOW - 1 },
  ],
});

const commands = {
  ...settingsCommands,
  list_auto_replies: (_a, d) => d.rules,
  auto_reply_log: (_a, d) => d.log,
  list_thread_autoreply: (_a, d) => d.overrides,
  save_auto_reply: (r, d) => {
    if (r.keywords.replace(/[\s,;]/g, '') === '') throw 'Nhập ít nhất một từ khoá';
    const saved = { ...r, id: r.id || 'r9', createdAt: 1, updatedAt: 1 };
    d.rules = d.rules.some((x) => x.id === saved.id)
      ? d.rules.map((x) => (x.id === saved.id ? saved : x))
      : [...d.rules, saved];
    return saved;
  },
  delete_auto_reply: () => 1,
  clear_thread_autoreply: ({ targetId }, d, emit) => {
    d.overrides = d.overrides.filter((o) => o.targetId !== targetId);
    emit('thread-autoreply', { accountId: 'a1' });
    return null;
  },
};

async function openReplies() {
  const o = await open({ accounts: [SHOP] });
  await o.page.locator('.tabs button', { hasText: 'Trả lời tự động' }).waitFor();
  await serve(o.page, commands, fixture());
  await o.page.locator('.tabs button', { hasText: 'Trả lời tự động' }).click();
  await o.page.locator('.tpl-list li').nth(1).waitFor();
  return o;
}

const items = (page) => page.locator('.tpl-list > li:not(.tpl-edit)');

test('the log, the rules and the per-conversation choices as loaded; the switch and a rule toggle', async () => {
  const { page, errors } = await openReplies();
  expect((await calls(page, 'auto_reply_log'))[0].args).toEqual({ accountId: 'a1', limit: 200 });

  const summary = page.locator('.reply-log > .muted.small');
  expect(await summary.innerText()).toBe(
    'Hôm nay đã trả lời 1 tin, 1 lỗi · 1/2 luật đang bật · bật công tắc để bắt đầu trả lời',
  );
  const rows = page.locator('.log-table tbody tr');
  expect(await rows.evaluateAll((els) => els.map((e) => e.className))).toEqual(['', 'st-failed']);
  expect(await rows.nth(0).locator('td').allInnerTexts()).toEqual(['vừa xong', 'An', 'giá?', 'Shop gửi bảng giá']);
  expect(await rows.nth(1).locator('td').nth(3).innerText()).toBe('Lỗi: Không gửi được');

  expect(await page.locator('.reply-rules h3').innerText()).toBe('Luật trả lời (2)');
  expect(await items(page).evaluateAll((els) => els.map((e) => e.className))).toEqual(['', 'off']);
  expect(await items(page).locator('.tpl-main b').allInnerTexts()).toEqual(['giá · bảng giá · ship', 'địa chỉ']);
  expect(await items(page).locator('.tpl-main .muted.small').allInnerTexts()).toEqual([
    ' · Chứa từ khoá · Bạn bè và nhóm · nghỉ 30 phút/người',
    ' · Bắt đầu bằng · Chỉ nhóm · nghỉ 2 phút/người · đang tắt',
  ]);
  expect(await items(page).locator('.tpl-actions button:first-child').allInnerTexts()).toEqual(['Tắt', 'Bật']);

  expect(await page.locator('.thread-overrides h4').innerText()).toBe('Cài riêng theo hội thoại (2)');
  const overrides = page.locator('.thread-overrides li');
  expect(await overrides.locator('.ellipsis').allInnerTexts()).toEqual(['t1', 'Nhóm B']);
  expect(await overrides.locator('.small').evaluateAll((els) => els.map((e) => [e.className, e.textContent]))).toEqual([
    ['small err', 'Tắt'],
    ['small ok', 'Bật · Luật riêng'],
  ]);

  // Turning the only enabled rule off, then the switch on: the core hears the whole records.
  await items(page).nth(0).getByRole('button', { name: 'Tắt' }).click();
  await items(page).nth(0).locator('.tpl-main .muted.small', { hasText: 'đang tắt' }).waitFor();
  expect((await calls(page, 'save_auto_reply'))[0].args).toEqual({
    accountId: 'a1', id: 'r1', keywords: 'giá, bảng giá\nship', matchMode: 'contains', scope: 'all',
    reply: 'Shop gửi bảng giá', cooldownSecs: 1800, enabled: false,
  });
  await page.locator('.reply-log .toggle').click();
  await toast(page, 'Đã bật, nhưng chưa có luật nào. Thêm luật bên dưới.');
  expect(await page.locator('.reply-log .toggle-label').innerText()).toBe('Đang bật');
  expect((await calls(page, 'save_account_settings')).map((c) => c.args)).toEqual([
    { accountId: 'a1', settings: { ...SETTINGS, autoReplyEnabled: true } },
  ]);

  // "Bỏ" clears one choice; the core's event reloads the list. Another account's event reloads too.
  await overrides.nth(0).getByRole('button', { name: 'Bỏ' }).click();
  await page.locator('.thread-overrides h4', { hasText: '(1)' }).waitFor();
  expect((await calls(page, 'clear_thread_autoreply'))[0].args).toEqual({ accountId: 'a1', targetId: 't1' });
  const before = (await calls(page, 'list_auto_replies')).length;
  await emit(page, 'auto-reply', { accountId: 'someone-else' });
  await expect.poll(async () => (await calls(page, 'list_auto_replies')).length).toBe(before + 1);
  expect(await summary.innerText()).toContain('tool đọc tin chưa đọc mỗi 5 giây khi cửa sổ Zalo đang mở');
  expect(errors).toEqual([]);
});

test('the rule editor: checks, untrimmed texts, cooldown in minutes, enabled kept, loads leave it alone', async () => {
  const { page } = await openReplies();
  const add = page.getByRole('button', { name: '+ Thêm luật' });
  await add.click();
  const editor = page.locator('li.tpl-edit');
  await editor.waitFor();
  expect(await add.isDisabled()).toBe(true);
  expect(await editor.locator('input[type=number]').inputValue()).toBe('30');

  const save = editor.getByRole('button', { name: 'Lưu luật' });
  await save.click();
  await toast(page, 'Nhập ít nhất một từ khoá');
  await editor.locator('textarea').nth(0).fill('  giá  ');
  await editor.locator('textarea').nth(1).fill('   ');
  await save.click();
  await toast(page, 'Nhập nội dung trả lời');
  await editor.locator('textarea').nth(1).fill(' Chào {name} ');
  await editor.locator('.var-row button', { hasText: '{date}' }).click();
  await editor.locator('select').nth(1).selectOption('group');
  await editor.locator('input[type=number]').fill('1.5');

  // A reload while writing keeps the editor as it is.
  const loads = (await calls(page, 'list_auto_replies')).length;
  await emit(page, 'thread-autoreply', { accountId: 'a1' });
  await expect.poll(async () => (await calls(page, 'list_auto_replies')).length).toBe(loads + 1);
  expect(await editor.locator('textarea').nth(1).inputValue()).toBe(' Chào {name} {date}');

  await save.click();
  await editor.waitFor({ state: 'detached' });
  expect((await calls(page, 'save_auto_reply'))[0].args).toEqual({
    accountId: 'a1', id: null, keywords: '  giá  ', matchMode: 'contains', scope: 'group',
    reply: ' Chào {name} {date}', cooldownSecs: 90, enabled: true,
  });
  await items(page).nth(2).waitFor();
  expect(await items(page).nth(2).locator('.tpl-main .muted.small').innerText()).toBe(' · Chứa từ khoá · Chỉ nhóm · nghỉ 2 phút/người');

  // A new rule's unsaved text is dropped when "Sửa" moves the editor to a rule.
  await add.click();
  await editor.locator('textarea').nth(0).fill('bỏ đi');
  await items(page).nth(1).getByRole('button', { name: 'Sửa' }).click();
  expect(await add.isDisabled()).toBe(false);
  expect(await page.locator('li.tpl-edit').count()).toBe(1);
  expect(await editor.locator('textarea').nth(0).inputValue()).toBe('địa chỉ');
  expect(await editor.locator('input[type=number]').inputValue()).toBe('2');
  await save.click();
  await editor.waitFor({ state: 'detached' });
  expect((await calls(page, 'save_auto_reply'))[1].args).toMatchObject({ id: 'r2', cooldownSecs: 120, enabled: false });

  // The core's own refusal keeps the editor open with its fields.
  await items(page).nth(0).getByRole('button', { name: 'Sửa' }).click();
  await editor.locator('textarea').nth(0).fill(' , ;');
  await save.click();
  await expect.poll(async () => (await calls(page, 'save_auto_reply')).length).toBe(3);
  await toast(page, 'Nhập ít nhất một từ khoá');
  expect(await editor.locator('textarea').nth(0).inputValue()).toBe(' , ;');

  const asked = nextDialog(page, null);
  await items(page).nth(0).getByRole('button', { name: 'Xoá' }).click();
  expect((await asked).message).toBe('Xoá luật "địa chỉ"?');
  expect(await calls(page, 'delete_auto_reply')).toEqual([]);
});

test('a double click on "Lưu luật" saves one rule', async () => {
  const { page } = await openReplies();
  await page.getByRole('button', { name: '+ Thêm luật' }).click();
  const editor = page.locator('li.tpl-edit');
  await editor.locator('textarea').nth(0).fill('giá');
  await editor.locator('textarea').nth(1).fill('Shop gửi bảng giá');
  await hold(page, 'save_auto_reply');
  const save = editor.getByRole('button', { name: 'Lưu luật' });
  await save.dblclick();
  await expect.poll(async () => (await calls(page, 'save_auto_reply')).length).toBe(1);
  expect(await save.isDisabled()).toBe(true);
  await release(page, 'save_auto_reply');
  await page.locator('li.tpl-edit').waitFor({ state: 'detached' });
  expect((await calls(page, 'save_auto_reply')).length).toBe(1);
});

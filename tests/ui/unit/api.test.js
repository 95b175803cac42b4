import { api } from '../../../ui/src/lib/api.js';
import { storageGet, storageGetJson, storageSet } from '../../../ui/src/lib/storage.js';
import { queueViewport } from '../../../ui/src/shell/viewportQueue.js';
import { installStandIn } from '../stand-in.js';

// The browser tests' stand-in for the desktop shell's channel, here on a bare window.
let mock;
beforeEach(() => {
  globalThis.window = {};
  installStandIn({});
  mock = window.__mock;
});
const sent = () => mock.state.calls.map(({ cmd, args }) => ({ cmd, args }));
afterEach(() => {
  delete globalThis.window;
});

describe('argument objects', () => {
  test.each([
    ['addAccount without a name sends null', () => api.addAccount(), 'add_account', { name: null }],
    ['addAccount with "" sends ""', () => api.addAccount(''), 'add_account', { name: '' }],
    ['setZaloViewport without a rectangle', () => api.setZaloViewport('a'), 'set_zalo_viewport',
      { accountId: 'a', x: 0, y: 0, w: 0, h: 0, visible: false }],
    ['setZaloViewport fills missing sides with 0', () => api.setZaloViewport('a', { x: 5, w: 10.5 }), 'set_zalo_viewport',
      { accountId: 'a', x: 5, y: 0, w: 10.5, h: 0, visible: true }],
    ['listJobs defaults', () => api.listJobs(), 'list_jobs', { accountId: null, batchId: null, limit: 200 }],
    ['listJobs passes what it gets', () => api.listJobs('a', 5000, 'b'), 'list_jobs', { accountId: 'a', batchId: 'b', limit: 5000 }],
    ['listBatches default limit', () => api.listBatches('a'), 'list_batches', { accountId: 'a', limit: 100 }],
    ['autoReplyLog default limit', () => api.autoReplyLog('a'), 'auto_reply_log', { accountId: 'a', limit: 50 }],
    ['clearJobs nulls', () => api.clearJobs(), 'clear_jobs', { status: null, accountId: null }],
    ['countJobs', () => api.countJobs('a', 'done'), 'count_jobs', { accountId: 'a', status: 'done' }],
    ['saveAccountSettings keeps the PIN', () => api.saveAccountSettings('a', { hiddenPin: '' }), 'save_account_settings',
      { accountId: 'a', settings: { hiddenPin: '' } }],
    ['saveAccountSettings clearing the PIN', () => api.saveAccountSettings('a', { hiddenPin: '' }, { clearHiddenPin: true }),
      'save_account_settings', { accountId: 'a', settings: { hiddenPin: '' }, clearHiddenPin: true }],
    ['listContacts without kind', () => api.listContacts('a'), 'list_contacts', { accountId: 'a', kind: null }],
    ['addJobs left-out flags', () => api.addJobs('a', [{ id: 't', name: 'T' }], 'hi', 100, 8, [], 1, 0), 'add_jobs',
      { accountId: 'a', targets: [{ id: 't', name: 'T' }], text: 'hi', runAt: 100, gapSecs: 8, images: [], repeat: 1,
        repeatEverySecs: 0, roundStarts: null, splitImages: false, batchName: null }],
    ['addJobs text is not trimmed, "" batch name kept', () => api.addJobs('a', [], ' x ', null, 0, [], 1, 3600, [1, 2], true, ''), 'add_jobs',
      { accountId: 'a', targets: [], text: ' x ', runAt: null, gapSecs: 0, images: [], repeat: 1,
        repeatEverySecs: 3600, roundStarts: [1, 2], splitImages: true, batchName: '' }],
    ['zaloCall nulls', () => api.zaloCall('a', 'toast', { text: 't', ok: true }), 'zalo_call',
      { accountId: 'a', method: 'toast', params: { text: 't', ok: true }, timeoutMs: null }],
    ['saveTemplate takes its fields, id null when new', () => api.saveTemplate({ accountId: 'a', name: 'n', text: 't', images: [], splitImages: false, extra: 1 }), 'save_template',
      { accountId: 'a', id: null, name: 'n', text: 't', images: [], splitImages: false }],
    ['saveAutoReply takes its fields', () => api.saveAutoReply({ accountId: 'a', id: 'r', keywords: 'k', matchMode: 'exact', scope: 'all', reply: 'r', cooldownSecs: 120, enabled: true }), 'save_auto_reply',
      { accountId: 'a', id: 'r', keywords: 'k', matchMode: 'exact', scope: 'all', reply: 'r', cooldownSecs: 120, enabled: true }],
    ['exportConversation passes all six', () => api.exportConversation('a', 't', 'N', '/x', 2000, true), 'export_conversation',
      { accountId: 'a', targetId: 't', targetName: 'N', outDir: '/x', maxMessages: 2000, withImages: true }],
    ['cancelExport sends an empty object', () => api.cancelExport(), 'cancel_export', {}],
    ['revealInDir sends a list of one', () => api.revealInDir('/tmp/a.csv'), 'shell_reveal_item', { paths: ['/tmp/a.csv'] }],
    ['openUrl', () => api.openUrl('https://zalo.me/g/x'), 'shell_open_url', { url: 'https://zalo.me/g/x' }],
    ['pickFolder', () => api.pickFolder(), 'shell_open_dialog',
      { multiple: false, directory: true, title: 'Chọn thư mục lưu hội thoại', filters: [] }],
    ['pickImages', () => api.pickImages(), 'shell_open_dialog',
      { multiple: true, directory: false, title: 'Chọn ảnh', filters: [{ name: 'Ảnh', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp'] }] }],
    ['pickPhoneFile', () => api.pickPhoneFile(), 'shell_open_dialog',
      { multiple: false, directory: false, title: 'Chọn file CSV có cột số điện thoại', filters: [{ name: 'CSV', extensions: ['csv', 'txt'] }] }],
  ])('%s', async (_name, call, cmd, args) => {
    mock.handlers[cmd] = () => null;
    await call();
    expect(sent()).toEqual([{ cmd, args }]);
  });

  test('every entry of the layer exists', () => {
    const names = `listAccounts addAccount renameAccount removeAccount accountOverview openZalo closeZalo
      setZaloViewport zaloStatus zaloCall syncContacts listContacts setContactsExcluded setContactsTag
      refreshThreads listGroupMembers addJobs listJobs deleteJob deleteJobs countJobs clearJobs cancelJob runJobsNow
      listBatches renameBatch cancelBatch retryBatch deleteBatch schedulerInfo importPhoneTargets
      listTemplates saveTemplate deleteTemplate renderPreview listAutoReplies saveAutoReply deleteAutoReply
      autoReplyLog listThreadAutoReply clearThreadAutoReply exportConversation cancelExport
      exportGroupMembers cancelMembersExport importMemberTargets friendImport friendImportPhones friendList
      friendDelete friendRequeue friendSettings friendSaveSettings friendPreviewMessage friendSendNow
      friendRecallNow friendCheckAccepted friendRecallToolSent friendRecallAllZalo friendBulkCancel
      appSettings saveAppSettings accountSettings saveAccountSettings checkUpdate installUpdate
      pickImages pickMemberFile pickPhoneFile pickFolder openUrl openFile revealInDir
      onAccountsChanged onJobsChanged onFriendsChanged onAutoReply onThreadAutoReply onContactsChanged
      onWindowBusy onZaloExport onFriendsBulk onExportProgress onMembersProgress onBridgeEvent
      onUpdateAvailable onUpdateProgress onSettingsChanged`.split(/\s+/).filter(Boolean);
    const missing = names.filter((n) => typeof api[n] !== 'function');
    expect(missing).toEqual([]);
  });
});

describe('answers', () => {
  test('the core error text comes back unchanged', async () => {
    mock.state.fail.save_account_settings = 'Giờ im lặng không hợp lệ (dạng HH:MM)';
    await expect(api.saveAccountSettings('a', {})).rejects.toBe('Giờ im lặng không hợp lệ (dạng HH:MM)');
  });

  test('no channel: the call fails instead of throwing', async () => {
    delete globalThis.window;
    await expect(api.listAccounts()).rejects.toBe('command channel unavailable');
  });

  test.each([
    ['pickImages: one path becomes a list', 'pickImages', '/a.png', ['/a.png']],
    ['pickImages: several paths', 'pickImages', ['/a.png', '/b.jpg'], ['/a.png', '/b.jpg']],
    ['pickImages: cancelled', 'pickImages', null, []],
    ['pickFolder: cancelled', 'pickFolder', null, null],
    ['pickFolder: chosen', 'pickFolder', '/home/u/out', '/home/u/out'],
    ['pickMemberFile: a list of one', 'pickMemberFile', ['/m.csv'], '/m.csv'],
  ])('%s', async (_name, entry, answer, want) => {
    mock.state.dialog = answer;
    expect(await api[entry]()).toEqual(want);
  });
});

describe('event entries', () => {
  test('onMembersProgress gets only members-progress, unwrapped, from any account', async () => {
    const got = [];
    await api.onMembersProgress((p) => got.push(p));
    expect(mock.state.listeners.map((l) => l.name)).toEqual(['bridge-event']);
    const fire = (payload) => mock.emit('bridge-event', payload);
    fire({ accountId: 'a', kind: 'export-progress', payload: { phase: 'load', count: 3 }, t: 1 });
    fire({ accountId: 'b', kind: 'members-progress', payload: { phase: 'names', done: 5, total: 9 }, t: 2 });
    fire(null);
    expect(got).toEqual([{ phase: 'names', done: 5, total: 9 }]);
  });

  test('payload entries pass the payload, plain ones nothing', async () => {
    const busy = [];
    const changed = [];
    await api.onWindowBusy((p) => busy.push(p));
    await api.onAccountsChanged((...a) => changed.push(a));
    mock.emit('window-busy', { accountId: 'a', busy: true, note: 'n' });
    mock.emit('accounts-changed', null);
    expect(busy).toEqual([{ accountId: 'a', busy: true, note: 'n' }]);
    expect(changed).toEqual([[]]);
  });
});

describe('local storage', () => {
  function fakeStore({ refuse = false } = {}) {
    const m = new Map();
    return {
      m,
      getItem: (k) => { if (refuse) throw new Error('denied'); return m.has(k) ? m.get(k) : null; },
      setItem: (k, v) => { if (refuse) throw new Error('quota'); m.set(k, String(v)); },
      removeItem: (k) => { if (refuse) throw new Error('denied'); m.delete(k); },
    };
  }

  test('keys carry the prefix; null removes', () => {
    const s = fakeStore();
    window.localStorage = s;
    storageSet('export_dir', '/home/u/out');
    expect([...s.m.keys()]).toEqual(['torvane:export_dir']);
    expect(storageGet('export_dir')).toBe('/home/u/out');
    storageSet('export_dir', null);
    expect(storageGet('export_dir')).toBeNull();
    expect(s.m.size).toBe(0);
  });

  test.each([
    ['absent', undefined, []],
    ['empty', '', []],
    ['not JSON', '{oops', []],
    ['a list', '[{"id":"p:0901234567"}]', [{ id: 'p:0901234567' }]],
  ])('storageGetJson: %s', (_name, stored, want) => {
    const s = fakeStore();
    if (stored !== undefined) s.m.set('torvane:imported_members:a', stored);
    window.localStorage = s;
    expect(storageGetJson('imported_members:a', [])).toEqual(want);
  });

  test('a refusing or missing store reads as empty and drops writes', () => {
    window.localStorage = fakeStore({ refuse: true });
    expect(() => storageSet('k', 'v')).not.toThrow();
    expect(storageGet('k')).toBeNull();
    expect(storageGetJson('k', 7)).toBe(7);
    Object.defineProperty(window, 'localStorage', { get() { throw new Error('SecurityError'); }, configurable: true });
    expect(storageGet('k')).toBeNull();
  });
});

test('viewport calls reach the core one at a time, in the order they were made', async () => {
  // The first call (putting the old account away) answers last if nothing waits for it.
  mock.state.delay.set_zalo_viewport = [30, 0, 5];
  let n = 0;
  mock.handlers.set_zalo_viewport = () => {
    n += 1;
    if (n === 2) throw 'Không tìm thấy tài khoản';
    return null;
  };
  const a = queueViewport('old', null);
  const b = queueViewport('new', { x: 1, y: 2, w: 3, h: 4 });
  const c = queueViewport('new', { x: 1, y: 2, w: 5, h: 4 });
  await a;
  await expect(b).rejects.toBe('Không tìm thấy tài khoản');
  await c;
  const list = mock.state.calls;
  expect(list.map((x) => `${x.args.accountId} ${x.args.visible}`)).toEqual(['old false', 'new true', 'new true']);
  // Each call starts only after the previous one has answered.
  expect(list[1].start).toBeGreaterThanOrEqual(list[0].end);
  expect(list[2].start).toBeGreaterThanOrEqual(list[1].end);
});

import { invoke, listenEvent } from './platform.js';

// The interface's only way to the core. Each entry names its command once and builds that
// command's argument object; the answer (or the core's error text) is returned unchanged.

const orNull = (v) => (v === undefined ? null : v);

// Open dialog of the platform: null when cancelled, a path, or a list of paths.
function openDialog({ multiple = false, directory = false, title = null, filters = [] }) {
  return invoke('shell_open_dialog', { multiple, directory, title, filters });
}

function firstPath(answer) {
  if (Array.isArray(answer)) return answer.length ? answer[0] : null;
  return answer === undefined || answer === '' ? null : answer;
}

// An event entry: subscribes and resolves with the function that ends the subscription.
function eventEntry(name, pick) {
  return (handler) => listenEvent(name, (e) => pick(handler, e));
}
const noArgs = (handler) => handler();
const payloadOf = (handler, e) => handler(e ? e.payload : undefined);

export const api = {
  // Accounts and their Zalo web views.
  listAccounts: () => invoke('list_accounts', {}),
  addAccount: (name) => invoke('add_account', { name: orNull(name) }),
  renameAccount: (id, name) => invoke('rename_account', { id, name }),
  removeAccount: (id) => invoke('remove_account', { id }),
  accountOverview: (accountId) => invoke('account_overview', { accountId }),
  openZalo: (accountId) => invoke('open_zalo', { accountId }),
  closeZalo: (accountId) => invoke('close_zalo', { accountId }),
  setZaloViewport: (accountId, rect) =>
    invoke(
      'set_zalo_viewport',
      rect
        ? {
            accountId,
            x: rect.x ?? 0,
            y: rect.y ?? 0,
            w: rect.w ?? 0,
            h: rect.h ?? 0,
            visible: true,
          }
        : { accountId, x: 0, y: 0, w: 0, h: 0, visible: false },
    ),
  zaloStatus: (accountId) => invoke('zalo_status', { accountId }),
  zaloCall: (accountId, method, params, timeoutMs) =>
    invoke('zalo_call', { accountId, method, params: orNull(params), timeoutMs: orNull(timeoutMs) }),

  // Contacts.
  syncContacts: (accountId) => invoke('sync_contacts', { accountId }),
  listContacts: (accountId, kind) => invoke('list_contacts', { accountId, kind: orNull(kind) }),
  setContactsExcluded: (accountId, ids, excluded) =>
    invoke('set_contacts_excluded', { accountId, ids, excluded }),
  setContactsTag: (accountId, ids, tag, add) =>
    invoke('set_contacts_tag', { accountId, ids, tag, add }),
  refreshThreads: (accountId) => invoke('refresh_threads', { accountId }),
  listGroupMembers: (accountId, groupId, groupName) =>
    invoke('list_group_members', { accountId, groupId, groupName }),

  // Jobs and campaigns.
  addJobs: (
    accountId,
    targets,
    text,
    runAt,
    gapSecs,
    images,
    repeat,
    repeatEverySecs,
    roundStarts,
    splitImages,
    batchName,
  ) =>
    invoke('add_jobs', {
      accountId,
      targets,
      text,
      runAt,
      gapSecs,
      images,
      repeat,
      repeatEverySecs,
      roundStarts: orNull(roundStarts),
      splitImages: splitImages === undefined ? false : splitImages,
      batchName: orNull(batchName),
    }),
  listJobs: (accountId, limit, batchId) =>
    invoke('list_jobs', {
      accountId: orNull(accountId),
      batchId: orNull(batchId),
      limit: limit === undefined ? 200 : limit,
    }),
  deleteJob: (id) => invoke('delete_job', { id }),
  deleteJobs: (ids) => invoke('delete_jobs', { ids }),
  countJobs: (accountId, status) => invoke('count_jobs', { accountId, status: orNull(status) }),
  clearJobs: (status, accountId) =>
    invoke('clear_jobs', { status: orNull(status), accountId: orNull(accountId) }),
  cancelJob: (id) => invoke('cancel_job', { id }),
  runJobsNow: (ids) => invoke('run_jobs_now', { ids }),
  listBatches: (accountId, limit) =>
    invoke('list_batches', { accountId: orNull(accountId), limit: limit === undefined ? 100 : limit }),
  renameBatch: (id, name) => invoke('rename_batch', { id, name }),
  cancelBatch: (id) => invoke('cancel_batch', { id }),
  retryBatch: (id) => invoke('retry_batch', { id }),
  deleteBatch: (id) => invoke('delete_batch', { id }),
  schedulerInfo: (accountId) => invoke('scheduler_info', { accountId }),
  importPhoneTargets: (path) => invoke('import_phone_targets', { path }),

  // Templates.
  listTemplates: (accountId) => invoke('list_templates', { accountId }),
  saveTemplate: (t) =>
    invoke('save_template', {
      accountId: t.accountId,
      id: orNull(t.id),
      name: t.name,
      text: t.text,
      images: t.images,
      splitImages: t.splitImages,
    }),
  deleteTemplate: (id) => invoke('delete_template', { id }),
  renderPreview: (text, name) => invoke('render_preview', { text, name }),

  // Auto-reply.
  listAutoReplies: (accountId) => invoke('list_auto_replies', { accountId }),
  saveAutoReply: (r) =>
    invoke('save_auto_reply', {
      accountId: r.accountId,
      id: orNull(r.id),
      keywords: r.keywords,
      matchMode: r.matchMode,
      scope: r.scope,
      reply: r.reply,
      cooldownSecs: r.cooldownSecs,
      enabled: r.enabled,
    }),
  deleteAutoReply: (id) => invoke('delete_auto_reply', { id }),
  autoReplyLog: (accountId, limit) =>
    invoke('auto_reply_log', { accountId, limit: limit === undefined ? 50 : limit }),
  listThreadAutoReply: (accountId) => invoke('list_thread_autoreply', { accountId }),
  clearThreadAutoReply: (accountId, targetId) =>
    invoke('clear_thread_autoreply', { accountId, targetId }),

  // Exports.
  exportConversation: (accountId, targetId, targetName, outDir, maxMessages, withImages) =>
    invoke('export_conversation', { accountId, targetId, targetName, outDir, maxMessages, withImages }),
  cancelExport: () => invoke('cancel_export', {}),
  exportGroupMembers: (accountId, targetId, targetName, outDir, withIds) =>
    invoke('export_group_members', { accountId, targetId, targetName, outDir, withIds }),
  cancelMembersExport: (accountId) => invoke('cancel_members_export', { accountId }),

  // Friend requests.
  importMemberTargets: (path) => invoke('import_member_targets', { path }),
  friendImport: (accountId, path, groupId, groupName) =>
    invoke('friend_import', { accountId, path, groupId, groupName }),
  friendImportPhones: (accountId, path) => invoke('friend_import_phones', { accountId, path }),
  friendList: (accountId) => invoke('friend_list', { accountId }),
  friendDelete: (ids) => invoke('friend_delete', { ids }),
  friendRequeue: (ids) => invoke('friend_requeue', { ids }),
  friendSettings: (accountId) => invoke('friend_settings', { accountId }),
  friendSaveSettings: (accountId, settings) =>
    invoke('friend_save_settings', { accountId, settings }),
  friendPreviewMessage: (accountId, template) =>
    invoke('friend_preview_message', { accountId, template }),
  friendSendNow: (id) => invoke('friend_send_now', { id }),
  friendRecallNow: (id) => invoke('friend_recall_now', { id }),
  friendCheckAccepted: (accountId) => invoke('friend_check_accepted', { accountId }),
  friendRecallToolSent: (accountId) => invoke('friend_recall_tool_sent', { accountId }),
  friendRecallAllZalo: (accountId) => invoke('friend_recall_all_zalo', { accountId }),
  friendBulkCancel: (accountId) => invoke('friend_bulk_cancel', { accountId }),

  // Settings and updates.
  appSettings: () => invoke('app_settings', {}),
  saveAppSettings: (settings) => invoke('save_app_settings', { settings }),
  accountSettings: (accountId) => invoke('account_settings', { accountId }),
  // An empty `hiddenPin` keeps the stored PIN unless `clearHiddenPin` says the user cleared it.
  saveAccountSettings: (accountId, settings, { clearHiddenPin = false } = {}) =>
    invoke(
      'save_account_settings',
      clearHiddenPin ? { accountId, settings, clearHiddenPin: true } : { accountId, settings },
    ),
  checkUpdate: () => invoke('check_update', {}),
  installUpdate: () => invoke('install_update', {}),

  // Platform: dialogs and the opener.
  pickImages: () =>
    openDialog({
      multiple: true,
      title: 'Chọn ảnh',
      filters: [{ name: 'Ảnh', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp'] }],
    }).then((answer) => {
      if (answer === null || answer === undefined || answer === '') return [];
      return Array.isArray(answer) ? answer : [answer];
    }),
  pickMemberFile: () =>
    openDialog({
      title: 'Chọn file members_*.csv đã xuất',
      filters: [{ name: 'Danh sách thành viên', extensions: ['csv'] }],
    }).then(firstPath),
  pickPhoneFile: () =>
    openDialog({
      title: 'Chọn file CSV có cột số điện thoại',
      filters: [{ name: 'CSV', extensions: ['csv', 'txt'] }],
    }).then(firstPath),
  pickFolder: () =>
    openDialog({ directory: true, title: 'Chọn thư mục lưu hội thoại' }).then(firstPath),
  openUrl: (url) => invoke('shell_open_url', { url }).then(() => undefined),
  openFile: (path) => invoke('shell_open_path', { path }).then(() => undefined),
  revealInDir: (path) => invoke('shell_reveal_item', { paths: [path] }).then(() => undefined),
  // Whether a tray host shows the tray icon (without one, closing the window quits).
  trayHost: () => invoke('shell_tray_host', {}),
  // A toast drawn by the shell above every web view (the Zalo view covers the page's own).
  shellToast: (text) => invoke('shell_toast', { text: String(text) }).then(() => undefined),

  // App events.
  onAccountsChanged: eventEntry('accounts-changed', noArgs),
  onJobsChanged: eventEntry('jobs-changed', noArgs),
  onFriendsChanged: eventEntry('friends-changed', noArgs),
  onAutoReply: eventEntry('auto-reply', noArgs),
  onThreadAutoReply: eventEntry('thread-autoreply', noArgs),
  onContactsChanged: eventEntry('contacts-changed', payloadOf),
  onWindowBusy: eventEntry('window-busy', payloadOf),
  onZaloExport: eventEntry('zalo-export', payloadOf),
  onFriendsBulk: eventEntry('friends-bulk', payloadOf),
  onExportProgress: eventEntry('export-progress', payloadOf),
  onMembersProgress: eventEntry('bridge-event', (handler, e) => {
    const p = e ? e.payload : null;
    if (p && p.kind === 'members-progress') handler(p.payload);
  }),
  onBridgeEvent: eventEntry('bridge-event', payloadOf),
  onUpdateAvailable: eventEntry('update-available', payloadOf),
  onUpdateProgress: eventEntry('update-progress', payloadOf),
  onSettingsChanged: eventEntry('settings-changed', payloadOf),
  // A tray host came or went: the payload is what `trayHost` would answer now.
  onTrayHostChanged: eventEntry('tray-host-changed', payloadOf),
};

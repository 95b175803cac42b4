import { api } from '../lib/api.js';
import { errorText } from '../lib/errors.js';
import { storageGet, storageSet } from '../lib/storage.js';
import { showToast } from '../lib/toast.js';

// A Zalo page's own export button: export that conversation into the last export folder (asking
// for one the first time), and tell the user both here and inside the page.
export async function exportFromPage({ accountId, targetId, name }) {
  let folder = storageGet('export_dir');
  if (!folder) {
    try {
      folder = await api.pickFolder();
    } catch {
      folder = null;
    }
    if (!folder) return;
    storageSet('export_dir', folder);
  }
  showToast(`Đang xuất hội thoại ${name}…`);
  try {
    const r = await api.exportConversation(accountId, targetId, name, folder, 2000, true);
    showToast(`Đã xuất ${name}: ${r.dir}`);
    api
      .zaloCall(accountId, 'toast', { text: `Đã xuất ${r.messages} tin nhắn vào ${r.dir}`, ok: true })
      .catch(() => {});
  } catch (e) {
    const text = errorText(e);
    showToast(text);
    api.zaloCall(accountId, 'toast', { text: `Xuất thất bại: ${text}`, ok: false }).catch(() => {});
  }
}

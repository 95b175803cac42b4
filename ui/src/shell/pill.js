import { statusLabel } from '../lib/status.js';

// What the status pill of the top bar shows for an account: {cls, text}. `live` is the last
// ZaloStatus of that account, or null; `loginHost` the host of Zalo's QR login page.
export function zaloPill(account, live, loginHost) {
  if (live && live.loggedIn) return { cls: 'ok', text: 'Đang kết nối' };
  if (live && live.windowOpen) {
    const host = typeof live.host === 'string' ? live.host.toLowerCase() : '';
    if (host && host === String(loginHost).toLowerCase()) {
      return { cls: 'warn', text: 'Zalo đang chờ quét QR (tab Zalo)' };
    }
    if (live.loadFailed) return { cls: 'off', text: 'Chưa kết nối được Zalo (bấm "Thử lại" ở tab Zalo)' };
    return { cls: 'warn', text: 'Zalo đang tải…' };
  }
  if (account && account.status === 'logged_in') {
    return { cls: 'warn', text: 'Zalo chưa chạy (phiên đã lưu, tự mở khi cần)' };
  }
  return { cls: 'off', text: statusLabel(account ? account.status : undefined) };
}

export const TABS = [
  { id: 'zalo', label: 'Zalo', needsLogin: false },
  { id: 'contacts', label: 'Danh bạ', needsLogin: true },
  { id: 'jobs', label: 'Lịch gửi', needsLogin: true },
  { id: 'friends', label: 'Kết bạn', needsLogin: true },
  { id: 'reply', label: 'Trả lời tự động', needsLogin: true },
  { id: 'settings', label: 'Cài đặt', needsLogin: false },
];

// The tab on screen: the chosen one, unless it needs a logged-in account and this one is not.
export function shownTab(chosen, loggedIn) {
  const tab = TABS.find((t) => t.id === chosen);
  if (!tab) return 'zalo';
  return loggedIn || !tab.needsLogin ? chosen : 'zalo';
}

// Text of the update badge; `progress` is {downloaded, total} while an install runs, else null.
export function updateBadgeText(info, progress) {
  if (progress) {
    if (progress.total) {
      const percent = Math.round((progress.downloaded / progress.total) * 100);
      return `Đang tải bản mới… ${percent}%`;
    }
    return 'Đang cài bản mới…';
  }
  return `⬆ Có bản ${info.version}, bấm để cập nhật`;
}

// Only web addresses are shown as avatars in the account list.
export function isWebAvatar(avatar) {
  return typeof avatar === 'string' && (avatar.startsWith('http:') || avatar.startsWith('https:'));
}

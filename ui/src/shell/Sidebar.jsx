import { useState } from 'react';
import { api } from '../lib/api.js';
import { SUPPORT_LINKS } from '../lib/build.js';
import { errorText } from '../lib/errors.js';
import { statusDotClass, statusLabel } from '../lib/status.js';
import { showToast } from '../lib/toast.js';
import { isWebAvatar, updateBadgeText } from './pill.js';

const LINKS = [
  { icon: '🌐', label: 'Trang chủ', title: null },
  { icon: '💬', label: 'Nhóm Zalo', title: 'Nhóm Zalo hỗ trợ' },
  { icon: '📘', label: 'Fanpage', title: 'Fanpage Facebook' },
  { icon: '👥', label: 'Nhóm Facebook', title: 'Nhóm Facebook hỗ trợ' },
];

function AccountItem({ account, active, onSelect }) {
  const [avatarFailed, setAvatarFailed] = useState(false);
  const label = statusLabel(account.status);
  return (
    <button
      className={active ? 'acct-item active' : 'acct-item'}
      title={label}
      onClick={() => onSelect(account.id)}
    >
      <span className={`dot ${statusDotClass(account.status)}`} />
      {isWebAvatar(account.avatar) && !avatarFailed && (
        <img
          className="acct-avatar"
          src={account.avatar}
          alt=""
          referrerPolicy="no-referrer"
          onError={() => setAvatarFailed(true)}
        />
      )}
      <span className="acct-text">
        <span className="acct-name">{account.name}</span>
        <span className="acct-sub">{account.zaloName ? account.zaloName : label}</span>
      </span>
    </button>
  );
}

export function Sidebar({
  accounts,
  selectedId,
  onSelect,
  onAdd,
  updateInfo,
  updateProgress,
  onInstallUpdate,
  version,
}) {
  const openLink = (url) => {
    api.openUrl(url).catch((e) => showToast(errorText(e)));
  };
  return (
    <aside className="sidebar">
      <div className="brand">Torvane</div>
      <div className="acct-list">
        {accounts.map((a) => (
          <AccountItem key={a.id} account={a} active={a.id === selectedId} onSelect={onSelect} />
        ))}
      </div>
      <button className="primary add-acct" onClick={onAdd}>
        + Thêm tài khoản
      </button>
      {updateInfo && (
        <button
          className="side-badge update"
          title={updateInfo.notes ? updateInfo.notes : `Đang dùng bản ${updateInfo.current}`}
          disabled={!!updateProgress}
          onClick={onInstallUpdate}
        >
          {updateBadgeText(updateInfo, updateProgress)}
        </button>
      )}
      <nav className="side-links">
        {LINKS.map((link, i) => {
          const url = SUPPORT_LINKS[i];
          return (
            <button
              key={link.label}
              className="side-link"
              title={link.title === null ? url : link.title}
              onClick={() => openLink(url)}
            >
              <span className="side-link-icon">{link.icon}</span>
              <span>{link.label}</span>
              <span className="side-link-arrow">↗</span>
            </button>
          );
        })}
        <div className="version" title="Phiên bản Torvane">
          {`Torvane v${version === null || version === undefined ? '…' : version}`}
        </div>
      </nav>
    </aside>
  );
}

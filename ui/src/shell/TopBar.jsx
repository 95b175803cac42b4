import { ZALO_LOGIN_HOST } from '../lib/build.js';
import { zaloPill } from './pill.js';

export function ZaloStatusPill({ account, live }) {
  const { cls, text } = zaloPill(account, live, ZALO_LOGIN_HOST);
  return <div className={`status ${cls}`}>{text}</div>;
}

// The selected account's name, live Zalo state, busy note and actions.
export function TopBar({ account, live, busyNote, loggedIn, syncing, onSync, onRename, onRemove }) {
  if (!account) return <header className="topbar" />;
  return (
    <header className="topbar">
      <div className="acct-title">
        {account.name}
        {account.zaloName ? <span className="muted">{` · ${account.zaloName}`}</span> : null}
      </div>
      <ZaloStatusPill account={account} live={live} />
      {busyNote ? <div className="status warn">{`⏳ ${busyNote}`}</div> : null}
      <div className="row">
        {loggedIn && (
          <button className="primary" disabled={syncing} onClick={onSync}>
            {syncing ? 'Đang đồng bộ…' : '⟳ Đồng bộ từ Zalo'}
          </button>
        )}
        <button onClick={onRename}>Đổi tên</button>
        <button onClick={onRemove}>
          Xoá
        </button>
      </div>
    </header>
  );
}

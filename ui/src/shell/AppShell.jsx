import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api.js';
import { errorText } from '../lib/errors.js';
import { pollEvery, useSubmit, watchEvent } from '../lib/hooks.js';
import { appVersion } from '../lib/platform.js';
import { setToastSink, showToast } from '../lib/toast.js';
import { exportFromPage } from './exportFlow.js';
import { OnboardingCard } from './OnboardingCard.jsx';
import { TABS, shownTab } from './pill.js';
import { Sidebar } from './Sidebar.jsx';
import { TabPlaceholder } from './TabPlaceholder.jsx';
import { TopBar } from './TopBar.jsx';
import { ZaloHost } from './ZaloHost.jsx';
import { AutoReplyTab } from '../screens/AutoReplyTab.jsx';
import { JobsTab } from '../screens/JobsTab.jsx';
import { AccountOverviewPane, SettingsTab } from '../screens/SettingsTab.jsx';
import { ContactsTab } from '../screens/ContactsTab.jsx';
import { FriendsTab } from '../screens/FriendsTab.jsx';

const TOAST_MS = 4000;
const LIVE_POLL_MS = 5000;

function sameJson(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Screens of the tabs. Each is built anew for every selected account (keyed by its id) and gets
// {account, loggedIn, live, refreshLive, syncNonce}.
const SCREENS = {
  zalo: ({ account }) => <ZaloHost account={account} />,
  jobs: ({ account }) => <JobsTab account={account} />,
  reply: ({ account }) => <AutoReplyTab account={account} />,
  settings: ({ account, loggedIn, live, refreshLive }) => (
    <SettingsTab
      account={account}
      pane={<AccountOverviewPane account={account} loggedIn={loggedIn} live={live} refreshLive={refreshLive} />}
    />
  ),
  contacts: ({ account, syncNonce }) => <ContactsTab account={account} syncNonce={syncNonce} />,
  friends: ({ account }) => <FriendsTab account={account} />,
};

// `aboveZalo` is a ref telling whether the Zalo tab shows an account's Zalo view, which covers the
// page's toast: the shell then also draws the text above every web view.
function useToast(aboveZalo) {
  const [text, setText] = useState(null);
  useEffect(
    () =>
      setToastSink((t) => {
        setText(t);
        if (aboveZalo.current) api.shellToast(t).catch(() => {});
        // Each toast clears whatever is shown 4 s after it appeared.
        setTimeout(() => setText(null), TOAST_MS);
      }),
    [aboveZalo],
  );
  return text;
}

export function AppShell() {
  const aboveZalo = useRef(false);
  const toast = useToast(aboveZalo);
  const [accounts, setAccounts] = useState(null);
  const [selectedId, setSelectedId] = useState(null);
  const [chosenTab, setChosenTab] = useState('zalo');
  const [live, setLive] = useState(null); // {accountId, status}
  const [syncing, setSyncing] = useState(false);
  const [guardAdd] = useSubmit();
  const [guardInstall] = useSubmit();
  const [guardRename] = useSubmit();
  const [version, setVersion] = useState(null);
  const [syncNonce, setSyncNonce] = useState(0);
  const [updateInfo, setUpdateInfo] = useState(null);
  const [updateProgress, setUpdateProgress] = useState(null);
  const [busyNotes, setBusyNotes] = useState({});
  const loadSeq = useRef(0);

  // Only the answer of the latest load is kept, so a slow earlier answer cannot bring back an
  // account that a later load no longer lists.
  const loadAccounts = useCallback(async () => {
    const seq = ++loadSeq.current;
    try {
      const list = await api.listAccounts();
      if (seq !== loadSeq.current) return;
      const rows = Array.isArray(list) ? list : [];
      setAccounts(rows);
      setSelectedId((cur) =>
        cur !== null && rows.some((a) => a.id === cur) ? cur : rows.length ? rows[0].id : null,
      );
    } catch (e) {
      showToast(errorText(e));
    }
  }, []);

  useEffect(() => {
    appVersion().then(
      (v) => setVersion(v === null || v === undefined ? null : String(v)),
      () => {},
    );
    loadAccounts();
  }, [loadAccounts]);

  // The last answer stays on screen until the next one replaces it: clearing it while a poll is
  // under way would show "not running" for the length of every poll. An answer equal to the one
  // shown changes nothing (no render); an answer for an account no longer selected is dropped.
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;
  useEffect(() => setLive(null), [selectedId]);
  const refreshLive = useCallback(async () => {
    if (selectedId === null) return;
    let status = null;
    try {
      status = await api.zaloStatus(selectedId);
    } catch {
      // The pill falls back to the stored status.
    }
    if (selectedRef.current !== selectedId) return;
    setLive((cur) => {
      if (status === null) return null;
      if (cur && cur.accountId === selectedId && sameJson(cur.status, status)) return cur;
      return { accountId: selectedId, status };
    });
  }, [selectedId]);
  pollEvery(refreshLive, LIVE_POLL_MS);

  watchEvent(api.onAccountsChanged, () => loadAccounts());
  watchEvent(api.onContactsChanged, (p) => {
    setSyncNonce((n) => n + 1);
    if (p && p.auto) {
      showToast(`Đã tự đồng bộ tài khoản mới: ${p.friends} bạn bè, ${p.groups} nhóm`);
    }
  });
  watchEvent(api.onWindowBusy, (p) => {
    if (!p || typeof p.accountId !== 'string') return;
    setBusyNotes((notes) => {
      const next = { ...notes };
      if (p.busy) next[p.accountId] = p.note ? String(p.note) : 'Đang thao tác trong Zalo';
      else delete next[p.accountId];
      return next;
    });
  });
  watchEvent(api.onZaloExport, (p) => {
    if (p) exportFromPage(p);
  });
  watchEvent(api.onUpdateAvailable, (info) => setUpdateInfo(info || null));
  watchEvent(api.onUpdateProgress, (p) => setUpdateProgress(p || null));

  aboveZalo.current = false;
  if (accounts === null) return <div className="center muted">Đang tải…</div>;

  const toastView = toast !== null ? <div className="toast">{String(toast)}</div> : null;

  if (accounts.length === 0) {
    return (
      <>
        <OnboardingCard />
        {toastView}
      </>
    );
  }

  const account = accounts.find((a) => a.id === selectedId) || null;
  const loggedIn = !!account && account.status === 'logged_in';
  const tab = shownTab(chosenTab, loggedIn);
  const liveStatus = account && live && live.accountId === account.id ? live.status : null;
  aboveZalo.current = !!account && tab === 'zalo';

  const select = (id) => {
    setSelectedId(id);
    setChosenTab('zalo');
  };

  const addFromSidebar = guardAdd(async () => {
    const answer = window.prompt('Tên gợi nhớ cho tài khoản mới (vd: Shop A, Cá nhân)', '');
    if (answer === null) return;
    try {
      const created = await api.addAccount(answer.trim());
      if (created && created.id) setSelectedId(created.id);
      setChosenTab('zalo');
      showToast('Mở tab Zalo và quét mã QR để đăng nhập.');
    } catch (e) {
      showToast(errorText(e));
    }
  });

  const installUpdate = guardInstall(async () => {
    setUpdateProgress({ downloaded: 0, total: null });
    try {
      await api.installUpdate();
    } catch (e) {
      setUpdateProgress(null);
      showToast(errorText(e));
    }
  });

  const sync = async () => {
    const id = account.id;
    setSyncing(true);
    try {
      const list = await api.syncContacts(id);
      const rows = Array.isArray(list) ? list : [];
      const friends = rows.filter((c) => c && c.kind === 'friend').length;
      const groups = rows.filter((c) => c && c.kind === 'group').length;
      showToast(`Đồng bộ xong: ${friends} bạn bè, ${groups} nhóm`);
      setSyncNonce((n) => n + 1);
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setSyncing(false);
    }
  };

  const rename = guardRename(async () => {
    const answer = window.prompt('Tên mới cho tài khoản', account.name);
    if (answer === null || answer.trim() === '') return;
    try {
      await api.renameAccount(account.id, answer.trim());
    } catch (e) {
      showToast(errorText(e));
    }
  });

  const remove = async () => {
    const question = `Xoá "${account.name}"? Phiên đăng nhập, danh bạ và lịch gửi của tài khoản này sẽ bị xoá.`;
    if (!window.confirm(question)) return;
    try {
      await api.removeAccount(account.id);
    } catch (e) {
      showToast(errorText(e));
    }
  };

  const Screen = SCREENS[tab];
  const tabLabel = TABS.find((t) => t.id === tab).label;

  return (
    <div className="app">
      <Sidebar
        accounts={accounts}
        selectedId={selectedId}
        onSelect={select}
        onAdd={addFromSidebar}
        updateInfo={updateInfo}
        updateProgress={updateProgress}
        onInstallUpdate={installUpdate}
        version={version}
      />
      <div className="main">
        <TopBar
          account={account}
          live={liveStatus}
          busyNote={account ? busyNotes[account.id] : null}
          loggedIn={loggedIn}
          syncing={syncing}
          onSync={sync}
          onRename={rename}
          onRemove={remove}
        />
        <nav className="tabs">
          {account &&
            TABS.map((t) => {
              const locked = t.needsLogin && !loggedIn;
              return (
                <button
                  key={t.id}
                  className={t.id === tab ? 'active' : undefined}
                  disabled={locked}
                  title={locked ? 'Đăng nhập tài khoản này trước khi dùng' : undefined}
                  onClick={() => setChosenTab(t.id)}
                >
                  {locked ? `${t.label} 🔒` : t.label}
                </button>
              );
            })}
        </nav>
        <main className="content">
          {account &&
            (Screen ? (
              <Screen
                key={account.id}
                account={account}
                loggedIn={loggedIn}
                live={liveStatus}
                refreshLive={refreshLive}
                syncNonce={syncNonce}
              />
            ) : (
              <TabPlaceholder key={account.id} label={tabLabel} />
            ))}
        </main>
      </div>
      {toastView}
    </div>
  );
}

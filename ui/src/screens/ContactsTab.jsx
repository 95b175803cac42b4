import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../lib/api.js';
import { errorText } from '../lib/errors.js';
import { useSubmit } from '../lib/hooks.js';
import { formatDateTime, relativeTime } from '../lib/time.js';
import { runAction, showToast } from '../lib/toast.js';
import { keepUnchanged } from '../lib/rows.js';
import { useFixedWindow } from '../lib/windowed.jsx';
import {
  filterEntries,
  isContactAvatar,
  loadImported,
  memberImportToast,
  newMemberRecipients,
  newPhoneRecipients,
  orderEntries,
  phoneImportToast,
  recipientSummary,
  saveImported,
  tagList,
  unreadBadge,
} from './contactsModel.js';
import { ConversationExportPane, MembersExportPane } from './ExportPanes.jsx';
import { SendPane, useSendComposer } from './SendComposer.jsx';

const asList = (v) => (Array.isArray(v) ? v : []);

const ROW_HEIGHT = 44; // .list li.entry

const MODES = [
  { id: 'send', label: 'Gửi tin' },
  { id: 'export', label: 'Xuất hội thoại' },
  { id: 'members', label: 'Xuất thành viên nhóm' },
];

function Avatar({ src }) {
  if (!isContactAvatar(src)) return <span className="avatar-ph" />;
  return (
    <img
      src={src}
      alt=""
      referrerPolicy="no-referrer"
      onError={(e) => {
        e.currentTarget.style.visibility = 'hidden';
      }}
    />
  );
}

const NO_TIME_TITLE = 'Chưa thấy trong danh sách tin nhắn';

const EntryRow = memo(function EntryRow({ entry, selected, onToggle }) {
  const at = entry.lastMsgAt;
  const tags = Array.isArray(entry.tags) ? entry.tags : [];
  return (
    <li className={selected ? 'entry sel' : 'entry'} onClick={() => onToggle(entry.id)}>
      <span className="check" role="checkbox" aria-checked={selected} />
      <Avatar src={entry.avatar} />
      <span className="name">{entry.name}</span>
      {entry.unread > 0 && (
        <span className="unread" title={`${entry.unread} tin chưa đọc`}>
          {unreadBadge(entry.unread)}
        </span>
      )}
      {entry.pinned && (
        <span className="pin" title="Đã ghim trong Zalo">
          📌
        </span>
      )}
      {entry.kind === 'group' && <span className="tag">nhóm</span>}
      {entry.kind === 'phone' && (
        <span
          className="tag"
          title="Người nhận theo số điện thoại: Zalo tìm số rồi mở chat (có thể là người lạ)"
        >
          {`📱 ${entry.phone ?? ''}`}
        </span>
      )}
      {entry.kind === 'member' && (
        <span className="tag" title={`Thành viên nhóm "${entry.viaGroupName ?? ''}", gửi riêng qua nhóm này`}>
          {`qua nhóm ${entry.viaGroupName ?? ''}`}
        </span>
      )}
      {tags.map((t) => (
        <span key={t} className="tag" title={`Nhãn ${t}`}>
          {`🏷 ${t}`}
        </span>
      ))}
      {entry.excluded && (
        <span className="tag excl" title="Loại trừ: không bao giờ gửi tin hay trả lời tự động">
          ⛔ loại trừ
        </span>
      )}
      {entry.hidden && (
        <span className="lock" title="Trò chuyện ẩn">
          🔒
        </span>
      )}
      <span className="when" title={at ? formatDateTime(at) : NO_TIME_TITLE}>
        {relativeTime(at)}
      </span>
    </li>
  );
});

// The list itself, drawn windowed. Scrolling draws this part alone, not the screen around it.
const EntryList = memo(function EntryList({ visible, selected, onToggle, noMatch, noContacts }) {
  const listRef = useRef(null);
  // Rows are drawn in the same frame as the scroll that brings them into view, so none need be
  // drawn beyond it.
  const rows = useFixedWindow({ count: visible.length, rowHeight: ROW_HEIGHT, scrollRef: listRef, overscan: 0 });
  const drawn = visible.slice(rows.first, rows.last);
  return (
    <ul ref={listRef}>
      {rows.before > 0 && <li className="spacer" aria-hidden="true" style={{ height: rows.before }} />}
      {drawn.map((entry) => (
        <EntryRow key={entry.id} entry={entry} selected={selected.has(entry.id)} onToggle={onToggle} />
      ))}
      {rows.after > 0 && <li className="spacer" aria-hidden="true" style={{ height: rows.after }} />}
      {noMatch && <li className="empty">Không có bạn bè hoặc nhóm nào khớp bộ lọc.</li>}
      {noContacts && (
        <li className="empty">
          Chưa có dữ liệu. Đăng nhập Zalo cho tài khoản này rồi bấm "Đồng bộ từ Zalo".
        </li>
      )}
    </ul>
  );
});

// The contacts screen of one account: stored contacts and imported recipients, with the send
// and export panes acting on the selection.
export function ContactsTab({ account, syncNonce }) {
  const accountId = account.id;
  const [contacts, setContacts] = useState([]);
  const [imported, setImported] = useState([]);
  const [search, setSearch] = useState('');
  const [kind, setKind] = useState('all');
  const [tag, setTag] = useState('');
  const [order, setOrder] = useState('recent');
  const [selected, setSelected] = useState(() => new Set());
  const [mode, setMode] = useState('send');
  const [refreshing, setRefreshing] = useState(false);
  const [syncedAt, setSyncedAt] = useState(null);
  const menuRef = useRef(null);
  const [guardImport] = useSubmit();
  const [guardMarks] = useSubmit();
  // The composer's fields live as long as this screen, whatever mode the side pane shows.
  const composer = useSendComposer(accountId);
  // The lists as last rendered, for actions that read them after awaiting a dialog.
  const latest = useRef({ contacts, imported });
  latest.current = { contacts, imported };

  // Every answer that carries the list goes through here: unchanged contacts keep their objects.
  const applyContacts = useCallback((list) => setContacts((cur) => keepUnchanged(cur, asList(list))), []);
  const refreshes = useRef(0); // refreshes whose list was applied

  // `beforeRefresh`: the list is left aside when a refresh has brought one since it was asked
  // for (the opening's stored list, asked beside the refresh, never replaces the refresh's).
  const reload = useCallback(
    async (beforeRefresh = false) => {
      const seen = refreshes.current;
      try {
        const list = await api.listContacts(accountId);
        if (!beforeRefresh || refreshes.current === seen) applyContacts(list);
        setImported(loadImported(accountId));
        const overview = await api.accountOverview(accountId);
        setSyncedAt(overview && overview.syncedAt ? overview.syncedAt : null);
      } catch (e) {
        showToast(errorText(e));
      }
    },
    [accountId, applyContacts],
  );

  const refresh = useCallback(
    async (silent) => {
      setRefreshing(true);
      try {
        const list = await api.refreshThreads(accountId);
        refreshes.current += 1;
        applyContacts(list);
      } catch (e) {
        if (!silent) showToast(errorText(e));
      } finally {
        setRefreshing(false);
      }
    },
    [accountId, applyContacts],
  );

  // The opening: the stored list at once and, for a signed-in account, a silent refresh beside
  // it, whose answer replaces the stored list when it comes.
  const opened = useRef(false);
  useEffect(() => {
    if (opened.current) return;
    opened.current = true;
    const refreshing = account.status === 'logged_in';
    reload(refreshing);
    if (refreshing) refresh(true);
  }, [account.status, reload, refresh]);

  // Later: a reload on every new sync, a silent refresh when the account signs in.
  const seenNonce = useRef(syncNonce);
  useEffect(() => {
    if (seenNonce.current === syncNonce) return;
    seenNonce.current = syncNonce;
    reload();
  }, [reload, syncNonce]);

  const seenStatus = useRef(account.status);
  useEffect(() => {
    if (seenStatus.current === account.status) return;
    seenStatus.current = account.status;
    if (account.status === 'logged_in') refresh(true);
  }, [refresh, account.status]);

  // The list is ordered once per load and filtered on every key: the names are normalised once
  // per load (on the first search), so a key costs one pass over them.
  const all = useMemo(() => [...contacts, ...imported], [contacts, imported]);
  const ordered = useMemo(() => orderEntries(all, order), [all, order]);
  const visible = useMemo(
    () => filterEntries(ordered, { kind, tag, search }),
    [ordered, kind, tag, search],
  );
  const tags = useMemo(() => tagList(contacts), [contacts]);
  const counts = useMemo(() => {
    let excluded = 0;
    let friends = 0;
    for (const c of contacts) {
      if (c.excluded) excluded += 1;
      if (c.kind === 'friend') friends += 1;
    }
    let members = 0;
    let phones = 0;
    for (const e of imported) {
      if (e.kind === 'member') members += 1;
      if (e.kind === 'phone') phones += 1;
    }
    return { excluded, friends, members, phones };
  }, [contacts, imported]);
  const excludedCount = counts.excluded;
  const friendCount = counts.friends;
  const groupCount = contacts.length - friendCount;
  const memberCount = counts.members;
  const phoneCount = counts.phones;
  const selectedStored = useMemo(
    () => (selected.size === 0 ? [] : contacts.filter((c) => selected.has(c.id))),
    [contacts, selected],
  );
  const selectedStoredIds = selectedStored.map((c) => c.id);
  const tagIsName = tag !== '' && tag !== '__excluded';
  const visibleSelected = useMemo(
    () => (selected.size === 0 ? 0 : visible.filter((e) => selected.has(e.id)).length),
    [visible, selected],
  );
  const allVisibleSelected = visibleSelected === visible.length;
  const chosen = useMemo(() => recipientSummary(all, selected), [all, selected]);

  const toggle = useCallback(
    (id) =>
      setSelected((s) => {
        const next = new Set(s);
        if (next.has(id)) next.delete(id);
        else next.add(id);
        return next;
      }),
    [],
  );
  const addToSelection = (ids) =>
    setSelected((s) => {
      const next = new Set(s);
      for (const id of ids) next.add(id);
      return next;
    });
  const removeFromSelection = (ids) =>
    setSelected((s) => {
      const next = new Set(s);
      for (const id of ids) next.delete(id);
      return next;
    });
  const clearSelection = useCallback(() => setSelected(new Set()), []);

  // The pane is drawn again only when what it shows changes, not on every key in the search box.
  const { fields, templates, set, loadTemplates } = composer;
  const sendPane = useMemo(
    () => (
      <SendPane
        account={account}
        entries={all}
        contacts={contacts}
        selection={selected}
        onClearSelection={clearSelection}
        composer={{ fields, templates, set, loadTemplates }}
      />
    ),
    [account, all, contacts, selected, clearSelection, fields, templates, set, loadTemplates],
  );

  const storeImported = (next) => {
    saveImported(accountId, next);
    setImported(next);
  };

  const addMembers = guardImport(() =>
    runAction(async () => {
      const path = await api.pickMemberFile();
      if (!path) return;
      const list = asList(await api.importMemberTargets(path));
      if (list.length === 0) {
        showToast('File không có dòng nào có User ID');
        return;
      }
      const cur = latest.current;
      const ids = [...cur.contacts, ...cur.imported].map((e) => e.id);
      const fresh = newMemberRecipients(accountId, list, ids);
      storeImported([...cur.imported, ...fresh]);
      setKind('member');
      addToSelection(fresh.map((e) => e.id));
      showToast(memberImportToast(fresh.length, list.length - fresh.length));
    }),
  );

  const addPhones = guardImport(() =>
    runAction(async () => {
      const path = await api.pickPhoneFile();
      if (!path) return;
      const answer = (await api.importPhoneTargets(path)) || {};
      const targets = asList(answer.targets);
      const cur = latest.current;
      const ids = [...cur.contacts, ...cur.imported].map((e) => e.id);
      const fresh = newPhoneRecipients(accountId, targets, ids);
      storeImported([...cur.imported, ...fresh]);
      setKind('phone');
      addToSelection(fresh.map((e) => e.id));
      showToast(phoneImportToast(fresh.length, targets.length - fresh.length, answer.invalid || 0));
    }),
  );

  const removeImported = () => {
    removeFromSelection(imported.map((e) => e.id));
    storeImported([]);
    setKind('all');
  };

  const addTag = guardMarks(() => {
    const answer = window.prompt('Tên nhãn gán cho các liên hệ đã chọn', tagIsName ? tag : '');
    if (answer === null || answer.trim() === '') return;
    const name = answer.trim();
    const ids = selectedStoredIds;
    return runAction(async () => {
      const n = await api.setContactsTag(accountId, ids, name, true);
      await reload();
      showToast(`Đã gán nhãn "${name}" cho ${n} liên hệ`);
    });
  });

  const removeTag = guardMarks(() => {
    const name = tag;
    const ids = selectedStoredIds;
    return runAction(async () => {
      const n = await api.setContactsTag(accountId, ids, name, false);
      await reload();
      showToast(`Đã bỏ nhãn "${name}" khỏi ${n} liên hệ`);
    });
  });

  const setExcluded = guardMarks((excluded) => {
    const ids = selectedStoredIds;
    return runAction(async () => {
      const n = await api.setContactsExcluded(accountId, ids, excluded);
      await reload();
      showToast(
        excluded
          ? `Đã loại trừ ${n} liên hệ: không bao giờ gửi tin hay trả lời tự động`
          : `Đã bỏ loại trừ ${n} liên hệ`,
      );
    });
  });

  // A menu item closes the menu before its action starts.
  const menuItem = (action) => () => {
    if (menuRef.current) menuRef.current.open = false;
    action();
  };

  let summary = `${friendCount} bạn bè · ${groupCount} nhóm`;
  if (imported.length > 0) summary += ` · ${imported.length} từ file`;
  if (excludedCount > 0) summary += ` · ${excludedCount} loại trừ`;
  summary += ` · đã chọn ${chosen}`;
  summary += syncedAt ? ` · đồng bộ lúc ${formatDateTime(syncedAt)}` : ' · chưa đồng bộ lần nào';

  const kinds = [
    { id: 'all', label: 'Tất cả' },
    { id: 'friend', label: 'Bạn bè' },
    { id: 'group', label: 'Nhóm' },
  ];
  if (memberCount > 0) kinds.push({ id: 'member', label: `Thành viên nhóm (${memberCount})` });
  if (phoneCount > 0) kinds.push({ id: 'phone', label: `Số điện thoại (${phoneCount})` });

  const targets = selectedStored;

  return (
    <div className="split">
      <section className="list contacts-list">
        <div className="toolbar">
          <input
            className="grow"
            placeholder="🔍 Tìm theo tên…"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <select title="Thứ tự danh sách" value={order} onChange={(e) => setOrder(e.target.value)}>
            <option value="recent">Tin gần đây</option>
            <option value="name">Tên A–Z</option>
          </select>
          <button
            title="Đọc lại thứ tự, số tin chưa đọc và ghim từ Zalo"
            disabled={refreshing}
            onClick={() => refresh(false)}
          >
            <span className={refreshing ? 'spin' : undefined}>⟳</span>{' '}
            {refreshing ? 'Đang đọc…' : 'Tin mới'}
          </button>
        </div>
        <div className="toolbar">
          <div className="seg" role="tablist">
            {kinds.map((k) => (
              <button
                key={k.id}
                role="tab"
                className={kind === k.id ? 'active' : undefined}
                aria-selected={kind === k.id}
                onClick={() => setKind(k.id)}
              >
                {k.label}
              </button>
            ))}
          </div>
          {(tags.length > 0 || excludedCount > 0) && (
            <select title="Lọc theo nhãn" value={tag} onChange={(e) => setTag(e.target.value)}>
              <option value="">Mọi nhãn</option>
              {tags.map((t) => (
                <option key={t} value={t}>{`🏷 ${t}`}</option>
              ))}
              {excludedCount > 0 && (
                <option value="__excluded">{`⛔ Loại trừ (${excludedCount})`}</option>
              )}
            </select>
          )}
          {/* The spacer may shrink to nothing, and the menu keeps to the right edge even when the
              toolbar wraps, so its items always open inside the list. */}
          <span className="grow" style={{ flexBasis: 0 }} />
          <div className="seg">
            <button
              title="Chọn thêm mọi dòng đang hiện theo bộ lọc; lựa chọn ở bộ lọc khác giữ nguyên"
              disabled={visible.length === 0 || allVisibleSelected}
              onClick={() => addToSelection(visible.map((e) => e.id))}
            >
              {`Chọn ${visible.length} đang hiện`}
            </button>
            <button
              title="Bỏ chọn các dòng đang hiện theo bộ lọc"
              disabled={visibleSelected === 0}
              onClick={() => removeFromSelection(visible.map((e) => e.id))}
            >
              {visibleSelected > 0 ? `Bỏ chọn ${visibleSelected}` : 'Bỏ chọn'}
            </button>
          </div>
          <details className="menu" ref={menuRef} style={{ marginLeft: 'auto' }}>
            <summary title="Thêm">⋯</summary>
            <div className="menu-items">
              <button onClick={menuItem(addMembers)}>
                📄 Thêm thành viên nhóm từ file members_*.csv…
              </button>
              <button
                title="CSV có cột số điện thoại (và tên). Zalo tìm từng số rồi mở chat, gửi được cả cho người lạ; Zalo giới hạn số lần tìm mỗi ngày"
                onClick={menuItem(addPhones)}
              >
                📱 Thêm người nhận theo số điện thoại từ CSV…
              </button>
              {imported.length > 0 && (
                <button className="danger" onClick={menuItem(removeImported)}>
                  {`Xoá ${imported.length} người từ file`}
                </button>
              )}
              {selectedStored.length > 0 && (
                <>
                  <button onClick={menuItem(addTag)}>
                    {`🏷 Gán nhãn cho ${selectedStored.length} đã chọn…`}
                  </button>
                  {tagIsName && (
                    <button onClick={menuItem(removeTag)}>
                      {`Bỏ nhãn "${tag}" khỏi ${selectedStored.length} đã chọn`}
                    </button>
                  )}
                  <button
                    title="Không bao giờ gửi tin hay trả lời tự động cho những liên hệ này, kể cả khi được tick"
                    onClick={menuItem(() => setExcluded(true))}
                  >
                    {`⛔ Loại trừ ${selectedStored.length} đã chọn`}
                  </button>
                  {selectedStored.some((c) => c.excluded) && (
                    <button onClick={menuItem(() => setExcluded(false))}>
                      Bỏ loại trừ cho các liên hệ đã chọn
                    </button>
                  )}
                </>
              )}
            </div>
          </details>
        </div>
        <div className="muted small">{summary}</div>
        <EntryList
          visible={visible}
          selected={selected}
          onToggle={toggle}
          noMatch={visible.length === 0 && all.length > 0}
          noContacts={contacts.length === 0}
        />
      </section>
      <section className="compose has-body">
        <div className="seg action-seg" role="tablist">
          {MODES.map((m) => (
            <button
              key={m.id}
              role="tab"
              className={mode === m.id ? 'active' : undefined}
              aria-selected={mode === m.id}
              onClick={() => setMode(m.id)}
            >
              {m.label}
            </button>
          ))}
        </div>
        {mode === 'send' && <div className="compose-body">{sendPane}</div>}
        {mode === 'export' && (
          <div className="compose-body">
            <ConversationExportPane account={account} targets={targets} />
          </div>
        )}
        {mode === 'members' && (
          <div className="compose-body">
            <MembersExportPane account={account} targets={targets} />
          </div>
        )}
      </section>
    </div>
  );
}

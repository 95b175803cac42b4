import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api.js';
import { ZALO_LOGIN_HOST } from '../lib/build.js';
import { errorText } from '../lib/errors.js';
import { pollEvery, useSubmit, watchEvent } from '../lib/hooks.js';
import { statusLabel } from '../lib/status.js';
import { formatDateTime } from '../lib/time.js';
import { runAction, showToast } from '../lib/toast.js';
import { isWebAvatar } from '../shell/pill.js';
import { ToggleSwitch } from '../shell/ToggleSwitch.jsx';
import { appendToken } from './compose.js';
import { capValue, overviewBar, timeValue } from './settings.js';
import { VariableChips } from './SendComposer.jsx';

const OVERVIEW_EVERY_MS = 5000;
const SAVED_MARK_MS = 2000;
const PIN_MARK_MS = 1500;

const APP_SWITCHES = [
  ['notifications', 'Thông báo hệ thống khi chiến dịch gửi xong hoặc có tin gửi lỗi hẳn'],
  ['preventSleep', 'Không cho máy ngủ khi có tin cần gửi trong 10 phút tới (màn hình vẫn được tắt)'],
  ['closeToTray', 'Đóng cửa sổ thì thu xuống khay hệ thống, lịch gửi vẫn chạy; Thoát hẳn bằng menu ở khay'],
  ['autostart', 'Khởi động cùng máy tính'],
];
// Without a tray host a hidden window could not come back: closing quits, and the switch shows
// that (off, not to be changed) with the reason.
const CLOSE_WITHOUT_TRAY =
  'Đóng cửa sổ thì thu xuống khay hệ thống (máy này chưa có khay hệ thống: đóng cửa sổ sẽ thoát Torvane, lịch gửi dừng cho đến khi mở lại)';

const noTray = (key, trayHost) => key === 'closeToTray' && trayHost === false;
const switchLabel = (key, label, trayHost) => (noTray(key, trayHost) ? CLOSE_WITHOUT_TRAY : label);

const DEFAULT_FORM = { quietEnabled: false, quietFrom: '22:00', quietTo: '07:00', dailyCap: 0, phoneDailyCap: 20 };

const isLoginHost = (host) =>
  typeof host === 'string' && host !== '' && host.toLowerCase() === String(ZALO_LOGIN_HOST).toLowerCase();

// A timer that shows a mark for a while; a new show restarts it, unmounting stops it.
function useMark(ms) {
  const [on, setOn] = useState(false);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const show = useCallback(() => {
    clearTimeout(timer.current);
    setOn(true);
    timer.current = setTimeout(() => setOn(false), ms);
  }, [ms]);
  return [on, show];
}

// The tab "Cài đặt" of one account; `pane` is the account overview shown as its first sub-tab.
export function SettingsTab({ account, pane }) {
  const [subTab, setSubTab] = useState('account');
  const [info, setInfo] = useState(null);
  const [settings, setSettings] = useState(null);
  const [form, setForm] = useState(DEFAULT_FORM);
  const [templates, setTemplates] = useState([]);
  const [saved, showSaved] = useMark(SAVED_MARK_MS);
  const [app, setApp] = useState(null);
  const [trayHost, setTrayHost] = useState(null); // unknown until the shell answers
  const trayHeard = useRef(false);
  const [editing, setEditing] = useState(null); // null, 'new' or a template id
  const [editorName, setEditorName] = useState('');
  const [editorText, setEditorText] = useState('');
  const body = useRef(null);
  const [guardSafe, savingSafe] = useSubmit();
  const [guardTemplate, savingTemplate] = useSubmit();
  const [guardApp] = useSubmit();

  const loadForm = useCallback(async () => {
    try {
      const [i, s, t] = await Promise.all([
        api.schedulerInfo(account.id),
        api.accountSettings(account.id),
        api.listTemplates(account.id),
      ]);
      setInfo(i);
      setSettings(s);
      setTemplates(Array.isArray(t) ? t : []);
      setForm({
        quietEnabled: !!s.quietEnabled,
        quietFrom: s.quietFrom ?? '',
        quietTo: s.quietTo ?? '',
        dailyCap: s.dailyCap ?? 0,
        phoneDailyCap: s.phoneDailyCap ?? 0,
      });
    } catch (e) {
      showToast(errorText(e));
    }
  }, [account.id]);

  const loadTemplates = async () => {
    try {
      const t = await api.listTemplates(account.id);
      setTemplates(Array.isArray(t) ? t : []);
    } catch {
      // The list on screen stays.
    }
  };

  useEffect(() => {
    api.appSettings().then(
      (a) => setApp(a ?? null),
      () => {},
    );
    api.trayHost().then(
      (present) => {
        if (!trayHeard.current) setTrayHost(present === true);
      },
      () => {},
    );
    loadForm();
  }, [loadForm]);

  // The host may come or go while the tab is open; a change heard wins over the first answer.
  watchEvent(api.onTrayHostChanged, (present) => {
    trayHeard.current = true;
    setTrayHost(present === true);
  });

  const choose = (id) => {
    setSubTab(id);
    if (body.current) body.current.scrollTop = 0;
  };

  const setField = (patch) => setForm((f) => ({ ...f, ...patch }));

  const saveSafe = guardSafe(() => {
    if (settings === null) return;
    return runAction(async () => {
      const s = await api.accountSettings(account.id);
      await api.saveAccountSettings(account.id, {
        ...s,
        quietEnabled: form.quietEnabled,
        quietFrom: timeValue(form.quietFrom),
        quietTo: timeValue(form.quietTo),
        dailyCap: capValue(form.dailyCap),
        phoneDailyCap: capValue(form.phoneDailyCap),
      });
      showSaved();
      await loadForm();
    });
  });

  const openEditor = (t) => {
    setEditing(t ? t.id : 'new');
    setEditorName(t ? t.name : '');
    setEditorText(t ? t.text : '');
  };

  const saveTemplate = guardTemplate(() => {
    const isNew = editing === 'new';
    const edited = isNew ? null : templates.find((t) => t.id === editing) || null;
    const images = edited && Array.isArray(edited.images) ? edited.images : [];
    if (editorName.trim() === '') {
      showToast('Nhập tên mẫu');
      return;
    }
    if (editorText.trim() === '' && images.length === 0) {
      showToast('Nhập nội dung mẫu');
      return;
    }
    return runAction(async () => {
      await api.saveTemplate({
        accountId: account.id,
        id: isNew ? null : editing,
        name: editorName.trim(),
        text: editorText,
        images,
        splitImages: edited ? !!edited.splitImages : false,
      });
      setEditing(null);
      await loadTemplates();
      showToast(isNew ? 'Đã thêm mẫu' : 'Đã cập nhật mẫu');
    });
  });

  const deleteTemplate = (t) => {
    if (!window.confirm(`Xoá mẫu "${t.name}"?`)) return;
    runAction(async () => {
      await api.deleteTemplate(t.id);
      await loadTemplates();
    });
  };

  const switchApp = guardApp((key, on) => {
    const next = { ...app, [key]: on };
    setApp(next);
    return runAction(async () => {
      const answer = await api.saveAppSettings(next);
      if (answer && typeof answer === 'object') setApp(answer);
    });
  });

  const checkUpdate = () =>
    runAction(async () => {
      const found = await api.checkUpdate();
      showToast(
        found
          ? `Có bản ${found.version} (đang dùng ${found.current}). Bấm nút cập nhật ở thanh bên trái để cài.`
          : 'Bạn đang dùng bản mới nhất.',
      );
    });

  const subTabs = [
    ['account', 'Tài khoản'],
    ['safe', 'Giờ gửi an toàn'],
    ['templates', `Mẫu tin nhắn (${templates.length})`],
    ['app', 'Ứng dụng'],
  ];

  const editor = (
    <li key="editor" className="tpl-edit">
      <label>
        Tên mẫu
        <input
          type="text"
          autoFocus
          spellCheck={false}
          placeholder="VD: Khuyến mãi cuối tuần"
          value={editorName}
          onChange={(e) => setEditorName(e.target.value)}
        />
      </label>
      <label>
        Nội dung
        <textarea
          rows={5}
          spellCheck={false}
          placeholder="{Chào|Hi} {name}, …"
          value={editorText}
          onChange={(e) => setEditorText(e.target.value)}
        />
      </label>
      <VariableChips
        spintaxTitle="Mỗi tin chọn ngẫu nhiên một cách viết"
        onInsert={(token) => setEditorText((t) => appendToken(t, token))}
      />
      <div className="row">
        <button type="button" className="primary" disabled={savingTemplate} onClick={saveTemplate}>
          Lưu mẫu
        </button>
        <button type="button" onClick={() => setEditing(null)}>
          Huỷ
        </button>
      </div>
    </li>
  );

  return (
    <div className="settings">
      <div className="seg settings-seg" role="tablist">
        {subTabs.map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={subTab === id}
            className={subTab === id ? 'active' : undefined}
            onClick={() => choose(id)}
          >
            {label}
          </button>
        ))}
      </div>
      <div className="settings-body" ref={body}>
        {subTab === 'account' && pane}
        {subTab === 'safe' && (
          <div className="card wide">
            <h3>{`Giờ gửi an toàn · ${account.name}`}</h3>
            <p className="muted small">
              Cài đặt riêng cho tài khoản này. Giữ cho tài khoản Zalo trông giống người thật: không nhắn lúc đêm khuya và không gửi quá nhiều tin một ngày. Tin đến hạn trong lúc bị chặn sẽ tự chờ, không bị mất.
            </p>
            <label className="inline">
              <input
                type="checkbox"
                checked={form.quietEnabled}
                onChange={(e) => setField({ quietEnabled: e.target.checked })}
              />
              Không gửi tin trong khung giờ im lặng
            </label>
            <div className="row two-col">
              <label>
                Từ
                <input
                  type="time"
                  disabled={!form.quietEnabled}
                  value={form.quietFrom}
                  onChange={(e) => setField({ quietFrom: e.target.value })}
                />
              </label>
              <label>
                Đến
                <input
                  type="time"
                  disabled={!form.quietEnabled}
                  value={form.quietTo}
                  onChange={(e) => setField({ quietTo: e.target.value })}
                />
              </label>
            </div>
            <label>
              Tối đa số tin gửi trong một ngày (0 = không giới hạn)
              <input
                type="number"
                min={0}
                value={form.dailyCap}
                onChange={(e) => setField({ dailyCap: e.target.value })}
              />
            </label>
            <div className="muted small">Khuyến nghị 100–200 với tài khoản mới, đếm lại từ 0 giờ mỗi ngày.</div>
            {info && info.dailyCap > 0 && (
              <div className="small">{`Hôm nay đã gửi: ${info.sentToday}/${info.dailyCap}`}</div>
            )}
            <label>
              Tối đa số tin gửi theo số điện thoại mỗi ngày (0 = không giới hạn)
              <input
                type="number"
                min={0}
                value={form.phoneDailyCap}
                onChange={(e) => setField({ phoneDailyCap: e.target.value })}
              />
            </label>
            <div className="muted small">
              Người nhận nhập từ CSV số điện thoại được tìm qua ô tìm kiếm của Zalo. Zalo chặn tìm theo số khi lạm dụng và có thể khoá tài khoản nhắn người lạ hàng loạt; để thấp (10–20) và tăng dần. Tin vượt hạn mức chờ sang ngày mai.
            </div>
            {info && (
              <div className="small">
                {`Hôm nay đã gửi theo số điện thoại: ${info.phoneSentToday}` +
                  (info.phoneDailyCap > 0 ? `/${info.phoneDailyCap}` : ' (không giới hạn)')}
              </div>
            )}
            <div className="row">
              <button type="button" className="primary" disabled={savingSafe} onClick={saveSafe}>
                Lưu
              </button>
              {saved && <span className="ok small">Đã lưu</span>}
              {info && info.quietNow && <span className="muted">Hiện đang trong khung giờ im lặng.</span>}
            </div>
          </div>
        )}
        {subTab === 'templates' && (
          <div className="card wide">
            <div className="row">
              <h3 className="grow">{`Mẫu tin nhắn của ${account.name} (${templates.length})`}</h3>
              <button type="button" className="primary" disabled={editing === 'new'} onClick={() => openEditor(null)}>
                + Thêm mẫu
              </button>
            </div>
            <p className="muted small">
              Sửa trực tiếp ở đây, hoặc lưu từ ô soạn tin ở tab Danh bạ (nút "Lưu mẫu", có kèm ảnh). Mỗi tài khoản có bộ mẫu riêng.
            </p>
            {templates.length === 0 && editing !== 'new' && <p className="muted small">Chưa có mẫu nào.</p>}
            <ul className="tpl-list">
              {editing === 'new' && editor}
              {templates.map((t) => {
                if (t.id === editing) return editor;
                const images = Array.isArray(t.images) ? t.images : [];
                return (
                  <li key={t.id}>
                    <div className="tpl-main">
                      <b>{t.name}</b>
                      <span className="muted small">
                        {' · ' + (images.length ? `${images.length} ảnh · ` : '') + 'sửa ' + formatDateTime(t.updatedAt)}
                      </span>
                      {t.text ? <pre>{t.text}</pre> : <div className="muted">(chỉ ảnh)</div>}
                    </div>
                    <div className="tpl-actions">
                      <button type="button" onClick={() => openEditor(t)}>
                        Sửa
                      </button>
                      <button type="button" className="danger" onClick={() => deleteTemplate(t)}>
                        Xoá
                      </button>
                    </div>
                  </li>
                );
              })}
            </ul>
          </div>
        )}
        {subTab === 'app' && app && (
          <div className="card wide">
            <h3>Ứng dụng</h3>
            <p className="muted small">Áp dụng cho mọi tài khoản trên máy này. Đổi là lưu ngay.</p>
            {APP_SWITCHES.map(([key, label]) => (
              <ToggleSwitch
                key={key}
                checked={!!app[key] && !noTray(key, trayHost)}
                disabled={noTray(key, trayHost)}
                label={switchLabel(key, label, trayHost)}
                onChange={(on) => switchApp(key, on)}
              />
            ))}
            <div className="row">
              <button type="button" onClick={checkUpdate}>
                Kiểm tra bản mới
              </button>
              <span className="muted small">App tự kiểm tra lúc khởi động và mỗi ngày một lần.</span>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}

// The PIN of Zalo's hidden conversations, masked; saved when the field is left or on Enter, and
// only when the user changed it after the stored value arrived. Clearing the field clears the
// PIN; an empty PIN in any other save keeps the stored one.
export function HiddenPinField({ accountId }) {
  const [pin, setPin] = useState('');
  const [stored, setStored] = useState(null); // null until the stored value arrived
  const [unreadable, setUnreadable] = useState(false);
  const [mark, showMark] = useMark(PIN_MARK_MS);
  const [guardSave] = useSubmit();

  useEffect(() => {
    let current = true;
    setPin('');
    setStored(null);
    setUnreadable(false);
    api.accountSettings(accountId).then(
      (s) => {
        if (!current) return;
        const value = s && typeof s.hiddenPin === 'string' ? s.hiddenPin : '';
        setPin(value);
        setStored(value);
        setUnreadable(!!(s && s.hiddenPinUnreadable));
      },
      () => {
        if (current) setStored('');
      },
    );
    return () => {
      current = false;
    };
  }, [accountId]);

  const save = guardSave(async () => {
    const next = pin.trim();
    if (stored === null || next === stored) return;
    try {
      const s = await api.accountSettings(accountId);
      const saved = await api.saveAccountSettings(
        accountId,
        { ...s, hiddenPin: next },
        { clearHiddenPin: next === '' },
      );
      setStored(next);
      setUnreadable(!!(saved && saved.hiddenPinUnreadable));
      showMark();
    } catch {
      // Silent on purpose: the PIN never goes to a toast or the console.
    }
  });

  return (
    <>
      <div className="pin-cell">
        <input
          type="password"
          autoComplete="off"
          placeholder="(không có)"
          readOnly={stored === null}
          value={pin}
          onChange={(e) => setPin(e.target.value)}
          onBlur={save}
          onKeyDown={(e) => {
            if (e.key === 'Enter') save();
          }}
        />
        {mark && <span className="ok small">✓</span>}
      </div>
      {unreadable && (
        <p className="err small">
          Không đọc được mã ẩn đã lưu trên máy này (khoá mã hoá đã thay đổi). Hãy nhập lại mã ẩn trò chuyện.
        </p>
      )}
    </>
  );
}

const dash = (v) => (v === null || v === undefined ? '–' : v);
const when = (t) => (t ? formatDateTime(t) : '—');

function OvRow({ label, children, cls, title }) {
  return (
    <div className="ov-row">
      <span>{label}</span>
      <span className={cls} title={title}>
        {children}
      </span>
    </div>
  );
}

// Overview of one account: its Zalo page, today's sending, its contacts and the hidden PIN.
// `live` is the shell's last ZaloStatus of the account and `refreshLive` asks for a new one.
export function AccountOverviewPane({ account, loggedIn, live, refreshLive }) {
  const [ov, setOv] = useState(null);
  const [avatarBroken, setAvatarBroken] = useState(false);

  const refresh = useCallback(async () => {
    if (refreshLive) refreshLive();
    try {
      const answer = await api.accountOverview(account.id);
      if (answer) setOv(answer);
    } catch {
      // The last overview stays.
    }
  }, [account.id, refreshLive]);
  pollEvery(refresh, OVERVIEW_EVERY_MS);
  watchEvent(api.onJobsChanged, () => refresh());

  const o = ov || {};
  const shownName = account.zaloName || account.name || '';
  const initial = (Array.from(shownName)[0] || '').toUpperCase();
  const onLoginPage = !!live && isLoginHost(live.host);
  // The page could not be loaded: the network, not the login, is what stands in the way.
  const loadFailed = !!live && live.windowOpen && !!live.loadFailed;
  let zaloState;
  if (!live || !live.windowOpen) zaloState = { text: 'Chưa chạy', cls: 'muted' };
  else if (live.loggedIn) zaloState = { text: 'Đang chạy, đã đăng nhập', cls: 'ok' };
  else if (onLoginPage) zaloState = { text: 'Đang chờ quét mã QR', cls: 'err' };
  else if (live.loadFailed) zaloState = { text: 'Không kết nối được Zalo', cls: 'err' };
  else zaloState = { text: 'Đang tải…', cls: 'err' };
  const statusCls = account.status === 'logged_in' ? 'ok' : account.status === 'logged_out' ? 'err' : 'muted';
  const cap = ov ? o.dailyCap || 0 : 0;
  const bar = ov && cap > 0 ? overviewBar(o.sentToday || 0, cap) : null;

  return (
    <div className="acct-detail">
      {!loggedIn && !loadFailed && (
        <div className="notice">
          Tài khoản này chưa đăng nhập Zalo, nên các tab khác đang bị khóa. Mở tab <b>Zalo</b> rồi quét mã QR để kết nối.
        </div>
      )}
      {!loggedIn && loadFailed && (
        <div className="notice">
          Không kết nối được với Zalo, nên các tab khác đang bị khóa. Kiểm tra kết nối mạng của máy rồi bấm "Thử lại" ở
          tab <b>Zalo</b>.
        </div>
      )}
      <div className="acct-head">
        {isWebAvatar(account.avatar) ? (
          <img
            className="acct-avatar big"
            src={account.avatar}
            alt=""
            referrerPolicy="no-referrer"
            style={avatarBroken ? { visibility: 'hidden' } : undefined}
            onError={() => setAvatarBroken(true)}
          />
        ) : (
          <div className="acct-avatar big ph">{initial}</div>
        )}
        <div>
          <div className="acct-head-name">{account.name}</div>
          <div className="muted">{account.zaloName || 'Chưa lấy được tên Zalo (đăng nhập rồi tool tự đọc)'}</div>
          <div className="muted small">{`Thêm lúc ${formatDateTime(account.createdAt)}`}</div>
        </div>
      </div>
      <div className="ov-grid">
        <div className="ov-card">
          <h4>Zalo trong app</h4>
          <OvRow label="Trạng thái" cls={zaloState.cls}>
            {zaloState.text}
          </OvRow>
          <OvRow label="Trạng thái tài khoản" cls={statusCls}>
            {statusLabel(account.status)}
          </OvRow>
          <OvRow label="Lần cuối hoạt động">{when(account.lastSeen)}</OvRow>
          {live && live.windowOpen && live.host && (
            <OvRow label="Trang đang mở" cls="ellipsis" title={live.url || live.host}>
              {live.host}
            </OvRow>
          )}
          {onLoginPage && (
            <div className="notice err">
              Zalo đang ở trang quét mã QR: phiên đăng nhập đã hết, mở tab Zalo và quét lại bằng app Zalo trên điện thoại.
            </div>
          )}
          {live && live.error && <p className="muted small">{String(live.error)}</p>}
          <p className="muted small">Zalo của mọi tài khoản chạy ngầm trong app từ lúc mở, kể cả khi bạn ở tab khác.</p>
        </div>
        <div className="ov-card">
          <h4>Gửi tin hôm nay</h4>
          <div className="ov-big">
            {dash(o.sentToday)}
            {cap > 0 && <span className="muted">{` / ${cap}`}</span>}
            <small className="muted"> tin đã gửi</small>
          </div>
          {bar && (
            <div className="bar">
              <div className={bar.full ? 'bar-done full' : 'bar-done'} style={{ width: `${bar.percent}%` }} />
            </div>
          )}
          {ov && o.paused && <div className="notice">Bộ lập lịch đang tạm dừng (tab Lịch gửi).</div>}
          {ov && o.quietNow && !o.paused && (
            <p className="muted small">Đang trong khung giờ im lặng, tin đến hạn sẽ chờ.</p>
          )}
          <OvRow label="Đang chờ gửi">{dash(o.pending)}</OvRow>
          <OvRow label="Đang gửi">{dash(o.running)}</OvRow>
          <OvRow label="Chiến dịch đang chạy">{dash(o.batchesActive)}</OvRow>
          <OvRow label="Lượt gửi tiếp theo">{when(o.nextRunAt)}</OvRow>
          <OvRow label="Gửi gần nhất">{when(o.lastSentAt)}</OvRow>
          <OvRow label="Lỗi trong 7 ngày" cls={o.failed7d > 0 ? 'err' : undefined}>
            {dash(o.failed7d)}
          </OvRow>
          <OvRow label="Tổng đã gửi">{dash(o.doneTotal)}</OvRow>
        </div>
        <div className="ov-card">
          <h4>Danh bạ</h4>
          <OvRow label="Bạn bè">{dash(o.friends)}</OvRow>
          <OvRow label="Nhóm">{dash(o.groups)}</OvRow>
          <OvRow label="Tin chưa đọc" cls={o.unread > 0 ? 'accent' : undefined}>
            {dash(o.unread)}
          </OvRow>
          <OvRow label="Hội thoại ghim">{dash(o.pinned)}</OvRow>
          <OvRow label="Đồng bộ lần cuối">{o.syncedAt ? formatDateTime(o.syncedAt) : 'chưa đồng bộ'}</OvRow>
          <p className="muted small">
            Tài khoản mới tự đồng bộ ngay sau khi đăng nhập. Đồng bộ lại bằng nút "Đồng bộ từ Zalo" ở thanh trên.
          </p>
        </div>
        <div className="ov-card">
          <h4>Mã ẩn trò chuyện</h4>
          <HiddenPinField accountId={account.id} />
          <p className="muted small">
            Nhập mã ẩn trò chuyện của Zalo để tool lấy luôn các nhóm và bạn bè đang bị ẩn khi đồng bộ. Mã lưu cục bộ trên máy bạn, chỉ dùng để gõ vào ô tìm kiếm của Zalo.
          </p>
        </div>
      </div>
    </div>
  );
}

import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../lib/api.js';
import { errorText } from '../lib/errors.js';
import { useSubmit, watchEvent } from '../lib/hooks.js';
import { keepUnchanged } from '../lib/rows.js';
import { runAction, showToast } from '../lib/toast.js';
import { SpacerRow, useWindowed } from '../lib/windowed.jsx';
import { ToggleSwitch } from '../shell/ToggleSwitch.jsx';
import {
  FRIEND_STATUS_LABELS,
  bulkProgressText,
  clampSetting,
  friendStatusLabel,
  memberFileImportToast,
  phoneFileImportToast,
  recallAllToast,
  requestTimeText,
  sentToday,
  settingsDirty,
  sourceLine,
  splitSettingsAnswer,
  statusCounts,
  visibleRequests,
} from './friendsModel.js';

const ARM_MS = 6000;
const ROW_HEIGHT = 30;
const COLUMNS = 5;
const PREVIEW_MS = 300;

const asList = (v) => (Array.isArray(v) ? v : []);

const RequestRow = memo(function RequestRow({ r, busyKey, onAction, index, measure }) {
  const busy = busyKey !== null;
  const mine = busyKey === r.id;
  const name = r.name || '';
  const statusCls = r.status === 'failed' ? 'err' : r.status === 'accepted' ? 'ok' : undefined;
  return (
    <tr ref={measure} data-index={index}>
      <td title={r.uid ?? ''}>{name ? name : <span className="muted">(không rõ tên)</span>}</td>
      {r.phone ? (
        <td title={`Theo số điện thoại ${r.phone}`}>{`📱 ${r.phone}`}</td>
      ) : (
        <td title={r.groupName ?? ''}>{r.groupName ?? ''}</td>
      )}
      <td className={statusCls} title={r.error || r.message || ''}>
        {friendStatusLabel(r.status)}
        {r.error ? <div className="muted small">{r.error}</div> : null}
      </td>
      <td>{requestTimeText(r)}</td>
      <td className="row">
        {(r.status === 'queued' || r.status === 'failed') && (
          <button
            className="small"
            disabled={busy}
            onClick={() =>
              onAction(r.id, () => api.friendSendNow(r.id), `Đã gửi lời mời tới ${name}`)
            }
          >
            {mine ? 'Đang gửi…' : 'Gửi ngay'}
          </button>
        )}
        {r.status === 'sent' && (
          <button
            className="small"
            disabled={busy}
            onClick={() =>
              onAction(r.id, () => api.friendRecallNow(r.id), `Đã thu hồi lời mời tới ${name}`)
            }
          >
            {mine ? 'Đang thu hồi…' : 'Thu hồi'}
          </button>
        )}
        {(r.status === 'recalled' || r.status === 'skipped') && (
          <button
            className="small"
            disabled={busy}
            onClick={() => onAction(r.id, () => api.friendRequeue([r.id]), 'Đã đưa về Chờ gửi')}
          >
            Gửi lại
          </button>
        )}
        <button
          className="small"
          disabled={busy}
          onClick={() => onAction(r.id, () => api.friendDelete([r.id]), 'Đã xoá')}
        >
          Xoá
        </button>
      </td>
    </tr>
  );
});

// The friend-request queue of one account, its bulk recalls, imports and sender settings.
export function FriendsTab({ account }) {
  const accountId = account.id;
  const [requests, setRequests] = useState([]);
  const [savedSettings, setSavedSettings] = useState(null);
  const [capFigure, setCapFigure] = useState(null);
  const [draftSettings, setDraftSettings] = useState(null);
  const [greetingPreview, setGreetingPreview] = useState('');
  const [groupChoices, setGroupChoices] = useState([]);
  const [chosenGroupId, setChosenGroupId] = useState('');
  const [needGroup, setNeedGroup] = useState(false);
  const [statusFilter, setStatusFilter] = useState('all');
  const [busyKey, setBusyKey] = useState(null);
  const [checkingAccepted, setCheckingAccepted] = useState(false);
  const [armedRecall, setArmedRecall] = useState(null);
  const [bulkProgress, setBulkProgress] = useState(null);
  const armTimer = useRef(null);
  const previewSeq = useRef(0);
  const [guardImport, importing] = useSubmit();
  const [guardSave, saving] = useSubmit();

  const load = useCallback(async () => {
    try {
      const [list, answer, groups] = await Promise.all([
        api.friendList(accountId),
        api.friendSettings(accountId),
        api.listContacts(accountId, 'group'),
      ]);
      const { settings, capFigure: figure } = splitSettingsAnswer(answer);
      setRequests((cur) => keepUnchanged(cur, asList(list)));
      setSavedSettings(settings);
      setCapFigure(figure);
      // Unsaved edits survive every reload.
      setDraftSettings((d) => d ?? settings);
      setGroupChoices(
        asList(groups).filter((g) => g && !g.hidden && !String(g.id).startsWith('h:')),
      );
    } catch (e) {
      showToast(errorText(e));
    }
  }, [accountId]);

  useEffect(() => {
    load();
  }, [load]);
  useEffect(() => () => clearTimeout(armTimer.current), []);

  watchEvent(api.onFriendsChanged, () => load());
  watchEvent(api.onFriendsBulk, (p) => {
    if (!p || p.accountId !== accountId) return;
    setBulkProgress(p.running ? p : null);
  });

  // The group greeting's sample, 300 ms after the last change of the draft; only the answer to
  // the latest call is shown, and a failure keeps the previous sample.
  useEffect(() => {
    if (!draftSettings) return undefined;
    const timer = setTimeout(() => {
      const seq = ++previewSeq.current;
      api.friendPreviewMessage(accountId, draftSettings.message).then(
        (text) => {
          if (seq === previewSeq.current) setGreetingPreview(text === null ? '' : String(text));
        },
        () => {},
      );
    }, PREVIEW_MS);
    return () => clearTimeout(timer);
  }, [accountId, draftSettings]);

  const arm = (kind) => {
    clearTimeout(armTimer.current);
    setArmedRecall(kind);
    if (kind !== null) armTimer.current = setTimeout(() => setArmedRecall(null), ARM_MS);
  };

  const armOrRunRecall = async (kind) => {
    if (armedRecall !== kind) {
      arm(kind);
      return;
    }
    arm(null);
    try {
      if (kind === 'tool') {
        const n = await api.friendRecallToolSent(accountId);
        showToast(`Bắt đầu thu hồi ${n} lời mời do tool gửi, theo dõi ở bảng bên dưới`);
      } else {
        showToast(recallAllToast(await api.friendRecallAllZalo(accountId)));
      }
    } catch (e) {
      showToast(errorText(e));
    }
    load();
  };

  const runRowAction = useCallback(
    async (key, call, successText) => {
      setBusyKey(key);
      try {
        await call();
        showToast(successText);
      } catch (e) {
        showToast(errorText(e));
      }
      setBusyKey(null);
      load();
    },
    [load],
  );

  const checkAccepted = async () => {
    setCheckingAccepted(true);
    try {
      const n = await api.friendCheckAccepted(accountId);
      showToast(n > 0 ? `${n} người vừa chấp nhận kết bạn` : 'Chưa có ai mới chấp nhận');
    } catch (e) {
      showToast(errorText(e));
    }
    setCheckingAccepted(false);
    load();
  };

  const importMembers = guardImport(() =>
    runAction(async () => {
      const path = await api.pickMemberFile();
      if (!path) return;
      const group = chosenGroupId ? groupChoices.find((g) => g.id === chosenGroupId) : null;
      let r;
      try {
        r = await api.friendImport(
          accountId,
          path,
          group ? group.id : null,
          group ? group.name : null,
        );
      } catch (e) {
        if (errorText(e).includes('không ghi nhóm')) setNeedGroup(true);
        throw e;
      }
      setNeedGroup(false);
      showToast(memberFileImportToast(r || {}));
      load();
    }),
  );

  const importPhones = guardImport(() =>
    runAction(async () => {
      const path = await api.pickPhoneFile();
      if (!path) return;
      const r = await api.friendImportPhones(accountId, path);
      showToast(phoneFileImportToast(r || {}));
      load();
    }),
  );

  const edit = (patch) => setDraftSettings((d) => (d ? { ...d, ...patch } : d));
  const editNumber = (field) => (e) => edit({ [field]: clampSetting(field, e.target.value) });

  const save = guardSave(() =>
    runAction(async () => {
      const s = await api.friendSaveSettings(accountId, draftSettings);
      setSavedSettings(s);
      setDraftSettings(s);
      showToast(
        s && s.enabled
          ? 'Đã lưu. Tool sẽ tự gửi lời mời theo nhịp đã đặt khi cửa sổ Zalo đang mở.'
          : 'Đã lưu, tự động gửi đang tắt.',
      );
    }),
  );

  const counts = useMemo(() => statusCounts(requests), [requests]);
  const visible = useMemo(() => visibleRequests(requests, statusFilter), [requests, statusFilter]);
  const tableBox = useRef(null);
  const tableBody = useRef(null);
  const rows = useWindowed({
    rows: visible,
    estimate: ROW_HEIGHT,
    scrollRef: tableBox,
    startRef: tableBody,
  });
  const perDay = draftSettings ? draftSettings.perDay : 20;
  const dirty = draftSettings !== null && settingsDirty(draftSettings, savedSettings);
  const failedIds = requests.filter((r) => r.status === 'failed').map((r) => r.id);

  let summary =
    `Hôm nay đã gửi ${capFigure ?? sentToday(requests)}/${perDay} · ${counts.queued} chờ gửi · ` +
    `${counts.sent} đang chờ trả lời · ${counts.accepted} đã kết bạn`;
  if (savedSettings) {
    summary +=
      ` · tự động gửi ${savedSettings.enabled ? 'đang bật' : 'tắt'}` +
      ` · tự động thu hồi ${savedSettings.autoRecall ? 'đang bật' : 'tắt'}`;
  }

  const filterButton = (value, label) => (
    <button
      key={value}
      role="tab"
      aria-selected={statusFilter === value}
      className={statusFilter === value ? 'active' : undefined}
      onClick={() => setStatusFilter(value)}
    >
      {label}
    </button>
  );

  return (
    <div className="split friends-split">
      <section className="list friends-list">
        <div className="toolbar">
          <div className="seg" role="tablist">
            {filterButton('all', `Tất cả ${requests.length}`)}
            {FRIEND_STATUS_LABELS.map(([s, label]) => filterButton(s, `${label} ${counts[s]}`))}
          </div>
        </div>
        <div className="toolbar">
          <button
            title="Đọc lại danh sách bạn bè của Zalo và đánh dấu ai đã chấp nhận"
            disabled={checkingAccepted}
            onClick={checkAccepted}
          >
            {checkingAccepted ? 'Đang kiểm tra…' : 'Kiểm tra ai đã chấp nhận'}
          </button>
          {counts.sent > 0 && (
            <button
              className={armedRecall === 'tool' ? 'danger' : undefined}
              title="Thu hồi lần lượt mọi lời mời do tool gửi đang ở trạng thái Đã gửi (mở hồ sơ từng người)"
              disabled={bulkProgress !== null}
              onClick={() => armOrRunRecall('tool')}
            >
              {armedRecall === 'tool'
                ? `Bấm lần nữa: thu hồi ${counts.sent} lời mời của tool`
                : `Thu hồi ${counts.sent} lời mời do tool gửi`}
            </button>
          )}
          <button
            className={armedRecall === 'zalo' ? 'danger' : undefined}
            title="Vào Danh bạ → Lời mời kết bạn của Zalo và thu hồi mọi lời mời đang chờ, kể cả lời mời bạn gửi tay"
            disabled={bulkProgress !== null}
            onClick={() => armOrRunRecall('zalo')}
          >
            {armedRecall === 'zalo'
              ? 'Bấm lần nữa: thu hồi TẤT CẢ trên Zalo'
              : 'Thu hồi mọi lời mời trên Zalo'}
          </button>
          {counts.failed > 0 && (
            <button
              onClick={() =>
                runRowAction(
                  'requeue',
                  () => api.friendRequeue(failedIds),
                  'Đã đưa các dòng lỗi về Chờ gửi',
                )
              }
            >
              {`Gửi lại ${counts.failed} dòng lỗi`}
            </button>
          )}
          {visible.length > 0 && (
            <button
              className="danger"
              title="Chỉ xoá khỏi danh sách của tool, không thu hồi lời mời trên Zalo"
              onClick={() => {
                const ids = visible.map((r) => r.id);
                runRowAction(
                  'delete',
                  () => api.friendDelete(ids),
                  `Đã xoá ${ids.length} dòng khỏi danh sách`,
                );
              }}
            >
              {statusFilter === 'all' ? 'Xoá tất cả' : `Xoá ${visible.length} dòng`}
            </button>
          )}
        </div>
        {bulkProgress && (
          <div className="notice">
            {bulkProgressText(bulkProgress)}{' '}
            <button
              className="small"
              onClick={() => api.friendBulkCancel(accountId).catch(() => {})}
            >
              Dừng
            </button>
          </div>
        )}
        <div className="muted small">{summary}</div>
        <div className="friends-table" ref={tableBox}>
          {visible.length === 0 ? (
            <p className="muted small">
              {requests.length === 0
                ? 'Chưa có ai. Nhập file thành viên ở cột bên phải để bắt đầu.'
                : 'Không có ai trong mục này.'}
            </p>
          ) : (
            <table className="log-table">
              <thead>
                <tr>
                  <th>Tên</th>
                  <th>Nhóm</th>
                  <th>Trạng thái</th>
                  <th>Thời gian</th>
                  <th />
                </tr>
              </thead>
              <tbody ref={tableBody}>
                <SpacerRow height={rows.before} columns={COLUMNS} />
                {rows.items.map(({ index, key }) => (
                  <RequestRow
                    key={key}
                    r={visible[index]}
                    busyKey={busyKey}
                    onAction={runRowAction}
                    index={index}
                    measure={rows.measure}
                  />
                ))}
                <SpacerRow height={rows.after} columns={COLUMNS} />
              </tbody>
            </table>
          )}
        </div>
      </section>
      <section className="compose has-body friends-settings">
        <h3>Kết bạn tự động</h3>
        <div className="muted small">
          Nhập danh sách từ file thành viên nhóm hoặc CSV số điện thoại, tool gửi lời mời lần lượt
          theo nhịp đã đặt.
        </div>
        <div className="compose-body">
          <div className="fs-block">
            <div className="row">
              <button className="primary" disabled={importing} onClick={importMembers}>
                Nhập file thành viên…
              </button>
              <button
                title="CSV có cột số điện thoại (và tên): tìm từng số qua ô tìm kiếm Zalo rồi gửi lời mời"
                disabled={importing}
                onClick={importPhones}
              >
                📱 Nhập CSV số điện thoại…
              </button>
            </div>
            <div className="muted small">{sourceLine(requests)}</div>
            <div className="muted small">
              <b>Nhập file thành viên:</b>
              {' file '}
              <b>members_*.csv</b>
              {' xuất ở tab Danh bạ → Xuất thành viên nhóm. Lời mời đi qua nhóm, người đã là bạn bị bỏ qua.'}
            </div>
            <div className="muted small">
              <b>Nhập CSV số điện thoại:</b>
              {' file có cột SĐT và tên. Zalo tìm từng số rồi gửi lời mời, kể cả người lạ, tốn hạn mức tìm theo số.'}
            </div>
            {(needGroup || chosenGroupId !== '') && (
              <label>
                File không ghi nhóm, chọn nhóm nguồn rồi nhập lại
                <select value={chosenGroupId} onChange={(e) => setChosenGroupId(e.target.value)}>
                  <option value="">— chọn nhóm —</option>
                  {groupChoices.map((g) => (
                    <option key={g.id} value={g.id}>
                      {g.name}
                    </option>
                  ))}
                </select>
              </label>
            )}
          </div>
          {draftSettings && (
            <>
              <div className={draftSettings.enabled ? 'fs-block' : 'fs-block off'}>
                <ToggleSwitch
                  checked={draftSettings.enabled}
                  onChange={(v) => edit({ enabled: v })}
                  label={<b>Tự động gửi lời mời</b>}
                />
                <div className="muted small">
                  Gửi lần lượt cho mục "Chờ gửi" khi cửa sổ Zalo đang mở. Giữ nhịp chậm để Zalo
                  không khoá kết bạn.
                </div>
                <div className="row two-col">
                  <label>
                    Tối đa mỗi ngày
                    <input
                      type="number"
                      min={1}
                      max={200}
                      value={draftSettings.perDay}
                      onChange={editNumber('perDay')}
                    />
                  </label>
                  <label>
                    Giãn cách (giây)
                    <input
                      type="number"
                      min={20}
                      max={3600}
                      value={draftSettings.gapSecs}
                      onChange={editNumber('gapSecs')}
                    />
                  </label>
                </div>
                <label>
                  {'Lời chào (tối đa 150 ký tự; {name}, {me}, {group}, {a|b})'}
                  <textarea
                    rows={3}
                    value={draftSettings.message ?? ''}
                    onChange={(e) => edit({ message: e.target.value })}
                  />
                </label>
                <div className="muted small">{`Xem trước: ${greetingPreview}`}</div>
                <label>
                  {'Lời chào cho người nhập theo số điện thoại ({name}, {me}, {a|b}; không có nhóm)'}
                  <textarea
                    rows={2}
                    value={draftSettings.phoneMessage ?? ''}
                    onChange={(e) => edit({ phoneMessage: e.target.value })}
                  />
                </label>
              </div>
              <div className={draftSettings.autoRecall ? 'fs-block' : 'fs-block off'}>
                <ToggleSwitch
                  checked={draftSettings.autoRecall}
                  onChange={(v) => edit({ autoRecall: v })}
                  label={<b>Tự động thu hồi</b>}
                />
                <div className="muted small">
                  Thu hồi lời mời "Đã gửi" không được trả lời, để Zalo còn cho gửi tiếp. Chạy cả khi
                  tắt tự động gửi.
                </div>
                <label>
                  Thu hồi sau (ngày)
                  <input
                    type="number"
                    min={1}
                    max={365}
                    value={draftSettings.recallDays}
                    onChange={editNumber('recallDays')}
                  />
                </label>
              </div>
              <div className="row">
                <button className="primary" disabled={!dirty || saving} onClick={save}>
                  Lưu cài đặt
                </button>
                {dirty && <span className="muted small">Có thay đổi chưa lưu</span>}
              </div>
            </>
          )}
        </div>
      </section>
    </div>
  );
}

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../lib/api.js';
import { errorText } from '../lib/errors.js';
import { useSubmit } from '../lib/hooks.js';
import { storageGet, storageSet } from '../lib/storage.js';
import { wallTimeToEpoch } from '../lib/time.js';
import { runAction, showToast } from '../lib/toast.js';
import {
  REPEAT_MODES,
  REPEAT_MODE_LABELS,
  SPINTAX_EXAMPLE,
  TEMPLATE_VARIABLES,
  WEEKDAY_LABELS,
  WEEKDAY_ORDER,
  appendToken,
  baseName,
  countRecipients,
  countSentence,
  hasPlaceholder,
  isCalendarMode,
  planDescription,
  planRounds,
  recipientLine,
  selectedTargets,
} from './compose.js';

export { appendToken } from './compose.js';

// The chips that add a variable or a group of alternatives to a text. `onInsert` gets the token;
// `spintaxTitle` is the hover text of the alternatives chip; children follow the chips.
export function VariableChips({ onInsert, spintaxTitle, children }) {
  return (
    <div className="var-row">
      {TEMPLATE_VARIABLES.map((v) => (
        <button key={v.token} type="button" className="chip" title={v.hint} onClick={() => onInsert(v.token)}>
          {v.token}
        </button>
      ))}
      <button type="button" className="chip" title={spintaxTitle} onClick={() => onInsert(SPINTAX_EXAMPLE)}>
        {'{a|b|c}'}
      </button>
      {children}
    </div>
  );
}

const initialFields = () => ({
  text: '',
  images: [],
  chosenTemplate: '',
  preview: null,
  splitImages: storageGet('splitImages') === '1',
  splitGroups: false,
  memberNote: null,
  campaign: '',
  gap: '8',
  mode: 'once',
  count: 2,
  pause: 60,
  startTime: '',
  weekdays: [1, 3, 5],
  dayOfMonth: 1,
  sendTime: '08:00',
  startDate: '',
  endDate: '',
});

// The composer's fields and the account's templates. The contacts screen calls this once when it
// is created, so the fields outlive a switch of its side pane to another mode, and hands the
// result to SendPane as `composer`.
export function useSendComposer(accountId) {
  const [fields, setFields] = useState(initialFields);
  const [templates, setTemplates] = useState([]);
  // `patch` is an object of fields, or a function of the current fields giving one.
  const set = useCallback(
    (patch) => setFields((f) => ({ ...f, ...(typeof patch === 'function' ? patch(f) : patch) })),
    [],
  );
  const loadTemplates = useCallback(async () => {
    try {
      const list = await api.listTemplates(accountId);
      if (Array.isArray(list)) setTemplates(list);
    } catch {
      // The list stays as it was.
    }
  }, [accountId]);
  useEffect(() => {
    loadTemplates();
  }, [loadTemplates]);
  return { fields, set, templates, loadTemplates };
}

// The send mode of the contacts screen's side pane.
// Props: `account` (id, name); `entries` the whole list (stored contacts, then imported entries);
// `contacts` the stored contacts; `selection` the selected ids (a Set or an array);
// `onClearSelection()` empties the selection; `composer` from useSendComposer (a pane of its own
// when left out).
export function SendPane(props) {
  if (props.composer) return <SendPaneBody {...props} />;
  return <SendPaneOwnFields {...props} />;
}

function SendPaneOwnFields(props) {
  const composer = useSendComposer(props.account.id);
  return <SendPaneBody {...props} composer={composer} />;
}

const numberOr = (value, fallback) => {
  const n = Number(value);
  return value === '' || Number.isNaN(n) ? fallback : n;
};

function SendPaneBody({ account, entries = [], contacts = [], selection, onClearSelection, composer }) {
  const { fields: f, set, templates, loadTemplates } = composer;
  const selected = useMemo(() => new Set(selection ?? []), [selection]);
  const sending = useRef(false);
  const [guardTemplate, savingTemplate] = useSubmit();

  const calendar = isCalendarMode(f.mode);
  const plan = useMemo(
    () =>
      planRounds({
        mode: f.mode,
        startDate: f.startDate,
        endDate: f.endDate,
        sendTime: f.sendTime,
        weekdays: f.weekdays,
        dayOfMonth: f.dayOfMonth,
      }),
    [f.mode, f.startDate, f.endDate, f.sendTime, f.weekdays, f.dayOfMonth],
  );

  const hasContent = f.text.trim() !== '' || f.images.length > 0;
  const hasSelection = selected.size > 0;
  const canSendNow = hasContent && hasSelection;
  const canSchedule = canSendNow && f.startTime !== '';
  const canPlan =
    canSendNow &&
    !!f.startDate &&
    !!f.endDate &&
    !!f.sendTime &&
    !!plan &&
    plan.length > 0 &&
    (f.mode !== 'weekdays' || f.weekdays.length > 0);
  const chosen = templates.find((t) => t.id === f.chosenTemplate) || null;
  const groupSelected = useMemo(
    () => selected.size > 0 && entries.some((e) => selected.has(e.id) && e.kind === 'group'),
    [entries, selected],
  );
  // Counted as the send goes: excluded entries are left out and the heading says how many.
  const recipients = useMemo(
    () => countRecipients(entries, selected, f.splitGroups),
    [entries, selected, f.splitGroups],
  );
  const heading = `Gửi từ "${account.name}" tới ${recipientLine(recipients)}`;

  const setSplitImages = (on) => {
    set({ splitImages: on });
    storageSet('splitImages', on ? '1' : '0');
  };

  const chooseTemplate = (id) => {
    const t = templates.find((x) => x.id === id);
    if (!t) {
      set({ chosenTemplate: id });
      return;
    }
    const images = Array.isArray(t.images) ? t.images : [];
    set({ chosenTemplate: id, text: t.text ?? '', images });
    if (images.length) setSplitImages(!!t.splitImages);
  };

  const saveTemplate = guardTemplate(() => {
    const answer = window.prompt('Tên mẫu tin', chosen ? chosen.name : '');
    if (answer === null) return;
    return runAction(async () => {
      const id = chosen && chosen.name === answer.trim() ? chosen.id : null;
      const saved = await api.saveTemplate({
        accountId: account.id,
        id,
        name: answer,
        text: f.text,
        images: f.images,
        splitImages: f.splitImages,
      });
      await loadTemplates();
      set({ chosenTemplate: saved.id });
      showToast(id ? `Đã cập nhật mẫu "${saved.name}"` : `Đã lưu mẫu "${saved.name}"`);
    });
  });

  const deleteTemplate = () => {
    if (!chosen) return;
    if (!window.confirm(`Xoá mẫu "${chosen.name}"?`)) return;
    runAction(async () => {
      await api.deleteTemplate(chosen.id);
      set({ chosenTemplate: '' });
      await loadTemplates();
    });
  };

  const showPreview = () =>
    runAction(async () => {
      const first = contacts.find((c) => selected.has(c.id));
      const rendered = await api.renderPreview(f.text, first ? first.name : 'Nguyễn Văn A');
      set({ preview: rendered });
    });

  const addImages = () =>
    runAction(async () => {
      const paths = await api.pickImages();
      set((cur) => {
        const images = [...cur.images];
        for (const p of paths) if (!images.includes(p)) images.push(p);
        return { images };
      });
    });

  // Replaces the selected groups by their members; null when the send must stop.
  async function splitIntoMembers(targets) {
    const groups = contacts.filter((c) => selected.has(c.id) && c.kind === 'group');
    const groupIds = new Set(groups.map((g) => g.id));
    const out = targets.filter((t) => !groupIds.has(t.id));
    const known = new Set(out.map((t) => t.id));
    let note = null;
    let unlisten = null;
    try {
      unlisten = await api
        .onMembersProgress((p) => {
          if (note === null || !p) return;
          set({ memberNote: `${note}: ${p.done}${p.total > 0 ? `/${p.total}` : ''}` });
        })
        .catch(() => null);
      for (const g of groups) {
        note = `Đang đọc thành viên "${g.name}"`;
        set({ memberNote: note });
        const members = await api.listGroupMembers(account.id, g.id, g.name);
        let added = 0;
        for (const m of Array.isArray(members) ? members : []) {
          if (!m || !m.uid || known.has(m.uid)) continue;
          known.add(m.uid);
          out.push({ id: m.uid, name: m.name, viaGroupId: g.id, viaGroupName: g.name });
          added += 1;
        }
        if (!added) showToast(`Nhóm "${g.name}": không đọc được thành viên nào (cộng đồng ẩn danh sách?)`);
      }
    } catch (e) {
      showToast(errorText(e));
      return null;
    } finally {
      note = null;
      if (unlisten) unlisten();
      set({ memberNote: null });
    }
    if (!out.length) {
      showToast('Không có người nhận nào sau khi tách nhóm thành thành viên');
      return null;
    }
    return out;
  }

  async function send(how) {
    if (sending.current) return;
    sending.current = true;
    try {
      let { targets, skipped } = selectedTargets(entries, selected, f.splitGroups);
      const skipNote = skipped > 0 ? `, bỏ qua ${skipped} liên hệ loại trừ` : '';
      const anyGroup = contacts.some((c) => selected.has(c.id) && c.kind === 'group');
      if (f.splitGroups && anyGroup) {
        targets = await splitIntoMembers(targets);
        if (!targets) return;
      }
      const gapSecs = numberOr(f.gap, 0);
      await runAction(async () => {
        let created;
        if (how === 'calendar') {
          created = await api.addJobs(account.id, targets, f.text, null, gapSecs, f.images, 1, 0, plan, f.splitImages, f.campaign);
          showToast(`Đã tạo ${created.length} lệnh gửi (${plan.length} lượt ${REPEAT_MODE_LABELS[f.mode]}${skipNote})`);
        } else {
          const rounds = f.mode === 'count' ? Math.max(2, f.count) : 1;
          const runAt =
            how === 'schedule' ? wallTimeToEpoch(f.startTime.slice(0, 10), f.startTime.slice(11, 16)) : null;
          created = await api.addJobs(
            account.id,
            targets,
            f.text,
            runAt,
            gapSecs,
            f.images,
            rounds,
            Math.round(f.pause * 60),
            undefined,
            f.splitImages,
            f.campaign,
          );
          showToast(`Đã tạo ${created.length} lệnh gửi${rounds > 1 ? ` (${rounds} lần)` : ''}${skipNote}`);
        }
        set({ text: '', images: [], campaign: '', chosenTemplate: '', preview: null });
        if (onClearSelection) onClearSelection();
      });
    } finally {
      sending.current = false;
    }
  }

  const toggleWeekday = (d, on) =>
    set({ weekdays: on ? [...f.weekdays.filter((x) => x !== d), d] : f.weekdays.filter((x) => x !== d) });

  // Rendered inside the contacts screen's pane body (compose-body).
  return (
    <>
      <h3>{heading}</h3>
      <div className="tpl-row">
        <select
          title="Chọn mẫu tin đã lưu"
          value={f.chosenTemplate}
          onChange={(e) => chooseTemplate(e.target.value)}
        >
          <option value="">— Mẫu tin đã lưu —</option>
          {templates.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </select>
        <button
          type="button"
          title="Lưu nội dung và ảnh hiện tại thành mẫu"
          disabled={savingTemplate || (f.text.trim() === '' && f.images.length === 0)}
          onClick={saveTemplate}
        >
          Lưu mẫu
        </button>
        {f.chosenTemplate !== '' && (
          <button type="button" className="danger" onClick={deleteTemplate}>
            Xoá mẫu
          </button>
        )}
      </div>
      <textarea
        rows={6}
        spellCheck={false}
        placeholder={'Nội dung tin nhắn… (có thể để trống nếu chỉ gửi ảnh)\nVD: {Chào|Hi} {name}, hôm nay {weekday} shop có hàng mới'}
        value={f.text}
        onChange={(e) => set({ text: e.target.value, preview: null })}
      />
      <VariableChips
        spintaxTitle="Mỗi tin chọn ngẫu nhiên một cách viết, tránh gửi hàng loạt nội dung giống hệt nhau"
        onInsert={(token) => set({ text: appendToken(f.text, token) })}
      >
        {hasPlaceholder(f.text) && (
          <button type="button" className="link small" onClick={showPreview}>
            Xem trước
          </button>
        )}
      </VariableChips>
      {f.preview !== null && (
        <div className="preview">
          <div className="muted small">Ví dụ tin sẽ gửi (mỗi người nhận một bản riêng):</div>
          <pre>{String(f.preview)}</pre>
        </div>
      )}
      <div className="images-row">
        <button type="button" onClick={addImages}>
          🖼 Thêm ảnh
        </button>
        {f.images.length > 0 && (
          <button type="button" onClick={() => set({ images: [] })}>
            {`Xoá ảnh (${f.images.length})`}
          </button>
        )}
      </div>
      {f.images.length > 0 && (
        <ul className="img-list">
          {f.images.map((p) => (
            <li key={p}>
              <span className="name" title={p}>
                {baseName(p)}
              </span>
              <button type="button" onClick={() => set({ images: f.images.filter((x) => x !== p) })}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
      {f.images.length > 0 && (
        <label className="inline">
          <input type="checkbox" checked={f.splitImages} onChange={(e) => setSplitImages(e.target.checked)} />
          Gửi ảnh và chữ thành 2 tin riêng (ảnh trước, chữ sau)
        </label>
      )}
      {groupSelected && (
        <label
          className="inline"
          title="Mở nhóm, mở hồ sơ từng thành viên rồi nhắn riêng. Cộng đồng ẩn danh sách thành viên thì chỉ được vài người."
        >
          <input type="checkbox" checked={f.splitGroups} onChange={(e) => set({ splitGroups: e.target.checked })} />
          Gửi riêng cho từng thành viên của nhóm đã chọn (không gửi vào nhóm)
        </label>
      )}
      {f.memberNote !== null && <div className="notice">{`${f.memberNote}…`}</div>}
      <label>
        Tên chiến dịch (để trống = tự đặt theo nội dung)
        <input
          type="text"
          placeholder="VD: Khuyến mãi 20/10"
          spellCheck={false}
          value={f.campaign}
          onChange={(e) => set({ campaign: e.target.value })}
        />
      </label>
      <label>
        Cách nhau giữa mỗi người nhận (giây)
        <input type="number" min={2} value={f.gap} onChange={(e) => set({ gap: e.target.value })} />
      </label>
      <div className="muted small">Trong một lượt, gửi lần lượt từng người, mỗi người cách nhau chừng này giây.</div>
      <label>
        Lặp lại
        <select value={f.mode} onChange={(e) => set({ mode: e.target.value })}>
          {REPEAT_MODES.map((m) => (
            <option key={m.id} value={m.id}>
              {m.label}
            </option>
          ))}
        </select>
      </label>
      {f.mode === 'count' && (
        <>
          <label>
            Số lần lặp lại (gửi lại toàn bộ danh sách)
            <input
              type="number"
              min={2}
              value={f.count}
              onChange={(e) => set({ count: Math.max(2, numberOr(e.target.value, 0)) })}
            />
          </label>
          <label>
            Cách nhau giữa mỗi lần lặp (phút)
            <input
              type="number"
              min={1}
              value={f.pause}
              onChange={(e) => set({ pause: Math.max(1, numberOr(e.target.value, 0)) })}
            />
          </label>
          <div className="muted small">Gửi xong một lượt thì chờ chừng này phút rồi gửi lượt tiếp theo.</div>
        </>
      )}
      {calendar ? (
        <>
          {f.mode === 'weekdays' && (
            <div>
              Gửi vào các thứ
              <div className="row wrap">
                {WEEKDAY_ORDER.map((d) => (
                  <label key={d} className="inline">
                    <input
                      type="checkbox"
                      checked={f.weekdays.includes(d)}
                      onChange={(e) => toggleWeekday(d, e.target.checked)}
                    />
                    {WEEKDAY_LABELS[d]}
                  </label>
                ))}
              </div>
            </div>
          )}
          {f.mode === 'monthly' && (
            <label>
              Ngày trong tháng (1–31)
              <input
                type="number"
                min={1}
                max={31}
                value={f.dayOfMonth}
                onChange={(e) => set({ dayOfMonth: Math.min(31, Math.max(1, numberOr(e.target.value, 0) || 1)) })}
              />
            </label>
          )}
          <label>
            Giờ gửi
            <input type="time" value={f.sendTime} onChange={(e) => set({ sendTime: e.target.value })} />
          </label>
          <div className="row two-col">
            <label>
              Ngày bắt đầu
              <input type="date" value={f.startDate} onChange={(e) => set({ startDate: e.target.value })} />
            </label>
            <label>
              Ngày kết thúc
              <input type="date" value={f.endDate} onChange={(e) => set({ endDate: e.target.value })} />
            </label>
          </div>
          <div className="muted small">
            {planDescription(f) + countSentence(plan, recipients.people + recipients.groups)}
          </div>
        </>
      ) : (
        <label>
          Hẹn giờ bắt đầu (để trống = gửi ngay)
          <input
            type="datetime-local"
            value={f.startTime}
            onChange={(e) => set({ startTime: e.target.value })}
          />
        </label>
      )}
      <div className="row">
        {calendar ? (
          <button type="button" className="primary" disabled={!canPlan} onClick={() => send('calendar')}>
            Lên lịch lặp
          </button>
        ) : (
          <>
            <button type="button" className="primary" disabled={!canSendNow} onClick={() => send('now')}>
              Gửi ngay
            </button>
            <button type="button" disabled={!canSchedule} onClick={() => send('schedule')}>
              Lên lịch
            </button>
          </>
        )}
      </div>
      <div className="muted small">
        Tin được gửi tuần tự qua cửa sổ Zalo của tài khoản. Không thao tác trong cửa sổ đó khi đang gửi.
      </div>
    </>
  );
}

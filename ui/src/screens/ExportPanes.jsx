import { useRef, useState } from 'react';
import { api } from '../lib/api.js';
import { errorText } from '../lib/errors.js';
import { watchEvent } from '../lib/hooks.js';
import { storageGet, storageSet } from '../lib/storage.js';
import { runAction, showToast } from '../lib/toast.js';
import {
  barPercent,
  conversationPhaseText,
  conversationResultParts,
  conversationStartLabel,
  conversationSummary,
  exportHeading,
  maxMessagesValue,
  membersPhaseText,
  membersResultParts,
  membersStartLabel,
  membersSummary,
} from './exportModel.js';

// The run state of an export pane (a hook). Targets are exported one after another into one
// folder; a run outlives the pane that started it (it goes on and still toasts its summary).
export function useExportRun({ subscribe, startingProgress, exportOne, cancelBackend, summary }) {
  const [outDir, setOutDir] = useState(() => storageGet('export_dir') || '');
  const [busy, setBusy] = useState(false);
  const [current, setCurrent] = useState(null);
  const [progress, setProgress] = useState(null);
  const [results, setResults] = useState([]);
  const cancelled = useRef(false);
  const running = useRef(false);

  watchEvent(subscribe, (p) => setProgress(p ?? null));

  const pickDir = () =>
    runAction(async () => {
      const dir = await api.pickFolder();
      if (!dir) return;
      setOutDir(dir);
      storageSet('export_dir', dir);
    });

  // `exportOne` and `summary` are those of the render in which the run started, so the
  // options as they were when the button was pressed hold for the whole run.
  const start = async (targets) => {
    if (running.current || !outDir) return;
    running.current = true;
    const folder = outDir;
    const list = targets.slice();
    setBusy(true);
    setResults([]);
    cancelled.current = false;
    let exported = 0;
    for (const target of list) {
      if (cancelled.current) break;
      setCurrent(target);
      setProgress(startingProgress);
      try {
        const result = await exportOne(target, folder);
        setResults((rs) => [...rs, { target, result }]);
        exported += 1;
      } catch (e) {
        setResults((rs) => [...rs, { target, error: errorText(e) }]);
      }
    }
    running.current = false;
    setBusy(false);
    setCurrent(null);
    setProgress(null);
    showToast(summary(exported, list.length, cancelled.current));
  };

  const cancel = () => {
    cancelled.current = true;
    Promise.resolve()
      .then(cancelBackend)
      .catch(() => {});
  };

  return { outDir, busy, current, progress, results, pickDir, start, cancel };
}

function Pieces({ parts }) {
  return parts.map((p, i) =>
    p.cls ? (
      <span key={i} className={p.cls}>
        {p.text}
      </span>
    ) : (
      <span key={i}>{p.text}</span>
    ),
  );
}

function ResultItem({ item, renderResult, openPath, openLabel }) {
  const name = item.target.name ?? '';
  if (item.error !== undefined) {
    return <div className="notice err">{`${name}: ${item.error}`}</div>;
  }
  const path = openPath(item.result) ?? '';
  const open = (fn) => fn(path).catch((e) => showToast(errorText(e)));
  return (
    <div className="export-result">
      <div>
        <b>{name}</b>
        <Pieces parts={renderResult(item.result)} />
      </div>
      <div className="muted small ellipsis" title={path}>
        {path}
      </div>
      <div className="row">
        <button className="primary" onClick={() => open(api.openFile)}>
          {openLabel}
        </button>
        <button onClick={() => open(api.revealInDir)}>Mở thư mục</button>
      </div>
    </div>
  );
}

// The view of an export pane around its run state.
export function ExportRunner({
  runner,
  targets,
  title,
  unit,
  description,
  options,
  note,
  startLabel,
  phaseText,
  progressTotal,
  renderResult,
  openPath,
  openLabel,
}) {
  const { outDir, busy, current, progress, results } = runner;
  let bar = null;
  if (progress) {
    const { done, total } = progressTotal(progress);
    const percent = barPercent(done, total);
    if (percent !== null) {
      bar = (
        <div className="bar">
          <div className="bar-done" style={{ width: `${percent}%` }} />
        </div>
      );
    }
  }
  const prefix = current && targets.length > 1 ? `${current.name ?? ''}: ` : '';
  return (
    <>
      <h3>{exportHeading(title, unit, targets)}</h3>
      <div className="muted small">{description}</div>
      <label>
        Thư mục lưu
        <div className="row">
          <input readOnly value={outDir} placeholder="Chưa chọn…" onClick={runner.pickDir} />
          <button onClick={runner.pickDir}>Chọn…</button>
        </div>
      </label>
      {options}
      <div className="row">
        <button
          className="primary"
          disabled={busy || targets.length === 0 || !outDir}
          onClick={() => runner.start(targets)}
        >
          {busy ? 'Đang xuất…' : startLabel(targets.length)}
        </button>
        {busy && <button onClick={runner.cancel}>Huỷ</button>}
      </div>
      {note}
      {progress && (
        <div className="export-progress">
          <div className="muted small">{prefix + phaseText(progress)}</div>
          {bar}
        </div>
      )}
      {results.map((item, i) => (
        <ResultItem
          key={i}
          item={item}
          renderResult={renderResult}
          openPath={openPath}
          openLabel={openLabel}
        />
      ))}
    </>
  );
}

const payloadTotal = (p) => ({ done: p.done, total: p.total });

export function ConversationExportPane({ account, targets }) {
  const [maxMessages, setMaxMessages] = useState(2000);
  const [withImages, setWithImages] = useState(true);
  const runner = useExportRun({
    subscribe: api.onExportProgress,
    startingProgress: { phase: 'load', done: 0, total: 0, note: 'Đang mở cửa sổ Zalo…' },
    exportOne: (t, dir) =>
      api.exportConversation(account.id, t.id, t.name, dir, maxMessages, withImages),
    cancelBackend: () => api.cancelExport(),
    summary: conversationSummary,
  });
  const description = (
    <>
      {'Chọn bạn bè hoặc nhóm ở danh sách bên trái. Tool mở hội thoại trong cửa sổ Zalo, cuộn lên ' +
        'để tải lịch sử, rồi lưu thành '}
      <b>conversation.html</b>
      {' (xem như khung chat, có ảnh) trong một thư mục con cho mỗi hội thoại. Ảnh lưu ở '}
      <b>images/</b>
      {'. Không thao tác trong Zalo khi đang xuất.'}
    </>
  );
  const options = (
    <>
      <label>
        Tối đa số tin (mới nhất)
        <input
          type="number"
          min={1}
          max={50000}
          value={maxMessages}
          onChange={(e) => setMaxMessages(maxMessagesValue(e.target.value))}
        />
        <span className="muted small">Hội thoại dài tải lâu hơn: chừng 40 tin mỗi 2 giây.</span>
      </label>
      <label className="inline">
        <input
          type="checkbox"
          checked={withImages}
          onChange={(e) => setWithImages(e.target.checked)}
        />
        Lưu cả ảnh trong hội thoại
      </label>
    </>
  );
  return (
    <ExportRunner
      runner={runner}
      targets={targets}
      title="Xuất hội thoại"
      unit="hội thoại"
      description={description}
      options={options}
      startLabel={conversationStartLabel}
      phaseText={conversationPhaseText}
      progressTotal={payloadTotal}
      renderResult={conversationResultParts}
      openPath={(r) => r.html}
      openLabel="Mở conversation.html"
    />
  );
}

export function MembersExportPane({ account, targets }) {
  const [withIds, setWithIds] = useState(true);
  const groups = targets.filter((t) => t.kind === 'group');
  const others = targets.length - groups.length;
  const runner = useExportRun({
    subscribe: api.onMembersProgress,
    startingProgress: { phase: 'names', done: 0, total: 0 },
    exportOne: (t, dir) => api.exportGroupMembers(account.id, t.id, t.name, dir, withIds),
    cancelBackend: () => api.cancelMembersExport(account.id),
    summary: membersSummary,
  });
  const description = (
    <>
      {'Chọn nhóm ở danh sách bên trái. Tool mở nhóm trong cửa sổ Zalo, đọc danh sách thành viên ' +
        'rồi lưu file '}
      <b>members_&lt;tên nhóm&gt;_&lt;thời gian&gt;.csv</b>
      {' (mở bằng Excel): tên, User ID, vai trò, có phải bạn bè không, nhóm. Cộng đồng chỉ cho ' +
        'trưởng/phó xem đủ danh sách, nên với cộng đồng mà bạn không quản trị sẽ chỉ có vài ' +
        'người. Không thao tác trong cửa sổ Zalo khi đang xuất.'}
    </>
  );
  const options = (
    <label className="inline">
      <input type="checkbox" checked={withIds} onChange={(e) => setWithIds(e.target.checked)} />
      Lấy cả User ID của từng người (mở hồ sơ từng thành viên, chừng 3 người mỗi giây)
    </label>
  );
  const note =
    others > 0 ? (
      <div className="muted small">
        {`Đang bỏ qua ${others} bạn bè đã chọn (chỉ nhóm mới có danh sách thành viên).`}
      </div>
    ) : null;
  return (
    <ExportRunner
      runner={runner}
      targets={groups}
      title="Xuất thành viên nhóm"
      unit="nhóm"
      description={description}
      options={options}
      note={note}
      startLabel={membersStartLabel}
      phaseText={membersPhaseText}
      progressTotal={payloadTotal}
      renderResult={membersResultParts}
      openPath={(r) => r.csv}
      openLabel="Mở file CSV"
    />
  );
}

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { api } from '../lib/api.js';
import { errorText } from '../lib/errors.js';
import { pollEvery, useSubmit, watchEvent } from '../lib/hooks.js';
import { formatDateTime } from '../lib/time.js';
import { keepUnchanged } from '../lib/rows.js';
import { runAction, showToast } from '../lib/toast.js';
import { SpacerRow, useWindowed } from '../lib/windowed.jsx';
import { hasPlaceholder } from './compose.js';
import { barWidth, batchFinished, batchPercent, batchStateLabel, jobResultText } from './jobs.js';

const LOAD_EVERY_MS = 10000;
// While "jobs-changed" keeps coming (one per job sent in a campaign), the list loads at most once
// in this span.
const EVENT_LOAD_GAP_MS = 1000;
const ROW_HEIGHT = 33;
const COLUMNS = 7;
const lineKey = (line) => (line.detail ? `${line.job.id}:detail` : line.job.id);
const RUNNABLE = new Set(['pending', 'failed', 'done']);
const RUN_LABELS = { failed: 'Chạy lại', done: 'Gửi lại', pending: 'Chạy ngay' };

function statusCounts(rows) {
  const n = { done: 0, pending: 0, failed: 0 };
  for (const j of rows) if (n[j.status] !== undefined) n[j.status] += 1;
  return n;
}

// A campaign's counts are its own, not those of the rows listed: the table holds at most a
// page of a large campaign, and says so.
function summaryCounts(batch, listed, shown) {
  const n = batch || listed;
  const counts = `${n.pending} chờ · ${n.done} xong · ${n.failed} lỗi`;
  return batch && shown < batch.total ? `${counts} · hiển thị ${shown}/${batch.total}` : counts;
}

// Scheduled messages of one account, grouped by campaign.
export function JobsTab({ account }) {
  const [jobRows, setJobRows] = useState([]);
  const [batchRows, setBatchRows] = useState([]);
  const [schedulerState, setSchedulerState] = useState(null);
  const [selectedBatchId, setSelectedBatchId] = useState(null);
  const [expandedJobIds, setExpandedJobIds] = useState(() => new Set());
  const [tickedJobIds, setTickedJobIds] = useState(() => new Set());
  const [guardPause] = useSubmit();
  const [guardRun] = useSubmit();
  const [guardBatch] = useSubmit();
  const [guardClear] = useSubmit();

  // Loads overlap (timer, event, button); an answer never replaces that of a later load.
  const loadSeq = useRef({ started: 0, shown: 0, at: -Infinity });
  const load = useCallback(async () => {
    const seq = loadSeq.current;
    const mine = ++seq.started;
    seq.at = performance.now();
    try {
      const [jobs, batches, info] = await Promise.all([
        selectedBatchId === null
          ? api.listJobs(account.id, 200, null)
          : api.listJobs(account.id, 5000, selectedBatchId),
        api.listBatches(account.id, 100),
        api.schedulerInfo(account.id),
      ]);
      // A campaign's answer is large: the browser gets a turn between reading it and laying it
      // over the table, so neither makes one long task of both.
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (mine < seq.shown) return;
      seq.shown = mine;
      setJobRows((cur) => keepUnchanged(cur, Array.isArray(jobs) ? jobs : []));
      setBatchRows((cur) => keepUnchanged(cur, Array.isArray(batches) ? batches : []));
      setSchedulerState(info ?? null);
    } catch (e) {
      showToast(errorText(e));
    }
  }, [account.id, selectedBatchId]);
  pollEvery(load, LOAD_EVERY_MS);

  const latestLoad = useRef(load);
  latestLoad.current = load;
  const eventTimer = useRef(null);
  useEffect(() => () => clearTimeout(eventTimer.current), []);
  watchEvent(api.onJobsChanged, () => {
    if (eventTimer.current !== null) return;
    const wait = loadSeq.current.at + EVENT_LOAD_GAP_MS - performance.now();
    if (wait <= 0) {
      load();
      return;
    }
    eventTimer.current = setTimeout(() => {
      eventTimer.current = null;
      latestLoad.current();
    }, wait);
  });

  useEffect(() => {
    setTickedJobIds((cur) => {
      const listed = new Set(jobRows.map((j) => j.id));
      const kept = [...cur].filter((id) => listed.has(id));
      return kept.length === cur.size ? cur : new Set(kept);
    });
  }, [jobRows]);

  useEffect(() => {
    if (selectedBatchId !== null && batchRows.length > 0 && !batchRows.some((b) => b.id === selectedBatchId)) {
      setSelectedBatchId(null);
    }
  }, [batchRows, selectedBatchId]);

  const paused = schedulerState ? !!schedulerState.paused : false;
  const { done, pending, failed } = useMemo(() => statusCounts(jobRows), [jobRows]);
  const byId = useMemo(() => new Map(jobRows.map((j) => [j.id, j])), [jobRows]);
  const runSelection = useMemo(
    () => [...tickedJobIds].filter((id) => byId.has(id) && RUNNABLE.has(byId.get(id).status)),
    [tickedJobIds, byId],
  );
  const tickedListed = useMemo(
    () => (tickedJobIds.size === 0 ? 0 : jobRows.filter((j) => tickedJobIds.has(j.id)).length),
    [jobRows, tickedJobIds],
  );
  const allTicked = jobRows.length > 0 && tickedListed === jobRows.length;
  const selectedBatch = batchRows.find((b) => b.id === selectedBatchId) || null;

  const headBox = useRef(null);
  useLayoutEffect(() => {
    if (headBox.current) headBox.current.indeterminate = tickedListed > 0 && !allTicked;
  });

  const togglePaused = guardPause(() =>
    runAction(async () => {
      const s = await api.accountSettings(account.id);
      await api.saveAccountSettings(account.id, { ...s, schedulerPaused: !paused });
      await load();
    }),
  );

  const runNow = guardRun((ids) => {
    const k = ids.filter((id) => byId.get(id)?.status === 'done').length;
    if (k > 0 && !window.confirm(`Gửi lại ${k} tin đã gửi? Người nhận sẽ nhận thêm một lần nữa.`)) return;
    return runAction(async () => {
      const n = await api.runJobsNow(ids);
      if (n === 0) showToast('Không có lệnh nào chạy được (lệnh đang chạy hoặc đã huỷ thì bỏ qua)');
      else if (paused) {
        showToast(`Đã đưa ${n} lệnh lên chạy ngay, nhưng bộ lập lịch đang tạm dừng — bấm "Tiếp tục" để gửi`);
      } else showToast(`Đã đưa ${n} lệnh lên chạy ngay`);
    });
  });

  const deleteTicked = () => {
    const ids = [...tickedJobIds];
    if (!window.confirm(`Xoá ${ids.length} lệnh đã chọn? (Lệnh đang chạy sẽ được giữ lại.)`)) return;
    runAction(async () => {
      const k = await api.deleteJobs(ids);
      setTickedJobIds(new Set());
      showToast(`Đã xoá ${k} lệnh`);
    });
  };

  // The question counts what the command really deletes: the account's jobs of that status in
  // every campaign, not only the listed ones.
  const clearStatus = guardClear((status) =>
    runAction(async () => {
      const total = await api.countJobs(account.id, status);
      const what = status === 'done' ? `đã gửi (${total})` : `chưa gửi (${total})`;
      if (!window.confirm(`Xoá tất cả lệnh ${what}?`)) return;
      const k = await api.clearJobs(status, account.id);
      showToast(`Đã xoá ${k} lệnh`);
    }),
  );

  const clearAll = () => {
    if (!window.confirm('Xoá TẤT CẢ lệnh trong lịch gửi? (Lệnh đang chạy sẽ được giữ lại.)')) return;
    runAction(async () => {
      const k = await api.clearJobs(null, account.id);
      setTickedJobIds(new Set());
      showToast(`Đã xoá ${k} lệnh`);
    });
  };

  const retryBatch = guardBatch((b) =>
    runAction(async () => {
      const k = await api.retryBatch(b.id);
      showToast(
        paused
          ? `Đã đưa ${k} lệnh lỗi vào hàng chờ, bộ lập lịch đang tạm dừng`
          : `Đang gửi lại ${k} lệnh lỗi`,
      );
    }),
  );

  const cancelBatch = (b) => {
    if (!window.confirm(`Huỷ ${b.pending} lệnh chưa gửi của chiến dịch "${b.name}"?`)) return;
    runAction(async () => {
      const k = await api.cancelBatch(b.id);
      showToast(`Đã huỷ ${k} lệnh`);
    });
  };

  const renameBatch = guardBatch((b) => {
    const answer = window.prompt('Tên chiến dịch', b.name);
    if (answer === null) return;
    const name = answer.trim();
    if (name === '' || name === b.name) return;
    return runAction(() => api.renameBatch(b.id, name));
  });

  const deleteBatch = (b) => {
    if (!window.confirm(`Xoá chiến dịch "${b.name}" và toàn bộ ${b.total} lệnh của nó?`)) return;
    runAction(async () => {
      await api.deleteBatch(b.id);
      setSelectedBatchId((cur) => (cur === b.id ? null : cur));
    });
  };

  // Row callbacks take the job's id and never change, so a row is drawn again only when its job,
  // its tick or its place changes.
  const latestRunNow = useRef(runNow);
  latestRunNow.current = runNow;
  const tickJob = useCallback((id) => setTickedJobIds((cur) => toggled(cur, id)), []);
  const openJob = useCallback((id) => setExpandedJobIds((cur) => toggled(cur, id)), []);
  const runJob = useCallback((id) => latestRunNow.current([id]), []);

  // The table's lines: each job, and under it its details while they are open.
  const lines = useMemo(() => {
    if (expandedJobIds.size === 0) return jobRows.map((j) => ({ job: j, detail: false }));
    const out = [];
    for (const j of jobRows) {
      out.push({ job: j, detail: false });
      if (expandedJobIds.has(j.id)) out.push({ job: j, detail: true });
    }
    return out;
  }, [jobRows, expandedJobIds]);
  const scrollRef = useRef(null);
  const bodyRef = useRef(null);
  const rows = useWindowed({
    rows: lines,
    keyOf: lineKey,
    estimate: ROW_HEIGHT,
    scrollRef,
    startRef: bodyRef,
  });

  const single = batchRows.length === 0;
  const notices = [];
  if (schedulerState) {
    if (schedulerState.paused) {
      notices.push(`⏸ Lịch gửi của "${account.name}" đang tạm dừng, tin chưa gửi sẽ chờ.`);
    }
    if (schedulerState.quietNow) {
      notices.push(
        `🌙 Đang trong khung giờ im lặng (${schedulerState.quietFrom}–${schedulerState.quietTo}), tin sẽ gửi khi hết giờ. Đổi ở tab Cài đặt.`,
      );
    }
    if (schedulerState.capped) {
      notices.push(`🚦 Đã gửi đủ ${schedulerState.dailyCap} tin hôm nay, phần còn lại chờ sang ngày mai.`);
    }
  }

  return (
    <div className={single ? 'jobs-split single' : 'jobs-split'}>
      {!single && (
        <section className="list campaigns">
          <div className="batches-head">
            <h3>{`Chiến dịch (${batchRows.length})`}</h3>
            {schedulerState && schedulerState.dailyCap > 0 && (
              <span className="muted small">{`Hôm nay: ${schedulerState.sentToday}/${schedulerState.dailyCap}`}</span>
            )}
          </div>
          <div className="batch-list">
            <div
              className={selectedBatchId === null ? 'batch batch-all active' : 'batch batch-all'}
              onClick={() => setSelectedBatchId(null)}
            >
              <div className="batch-top">
                <span className="batch-name">Tất cả lệnh</span>
                <span className="batch-state">{jobRows.length}</span>
              </div>
            </div>
            {batchRows.map((b) => (
              <BatchCard
                key={b.id}
                batch={b}
                active={b.id === selectedBatchId}
                onClick={() => setSelectedBatchId((cur) => (cur === b.id ? null : b.id))}
                onRetry={() => retryBatch(b)}
                onCancel={() => cancelBatch(b)}
                onRename={() => renameBatch(b)}
                onDelete={() => deleteBatch(b)}
              />
            ))}
          </div>
        </section>
      )}
      <div className="jobs" ref={scrollRef}>
        {notices.length > 0 && (
          <div className="notice">
            {notices.map((line) => (
              <div key={line}>{line}</div>
            ))}
          </div>
        )}
        <div className="toolbar">
          <button type="button" onClick={togglePaused}>
            {paused ? '▶ Tiếp tục gửi' : '⏸ Tạm dừng gửi'}
          </button>
          <button type="button" onClick={() => load()}>
            Làm mới
          </button>
          <button type="button" disabled={runSelection.length === 0} onClick={() => runNow(runSelection)}>
            {`▶ Chạy ngay đã chọn (${runSelection.length})`}
          </button>
          <span className="sep" />
          <button type="button" className="danger" disabled={tickedJobIds.size === 0} onClick={deleteTicked}>
            {`Xoá đã chọn (${tickedJobIds.size})`}
          </button>
          <button type="button" className="danger" disabled={done === 0} onClick={() => clearStatus('done')}>
            Xoá lịch đã gửi
          </button>
          <button type="button" className="danger" disabled={pending === 0} onClick={() => clearStatus('pending')}>
            Xoá lịch chưa gửi
          </button>
          <button type="button" className="danger" disabled={jobRows.length === 0} onClick={clearAll}>
            Xoá tất cả
          </button>
        </div>
        <div className="muted small">
          {(selectedBatchId !== null ? `Chiến dịch "${selectedBatch ? selectedBatch.name : ''}": ` : '') +
            summaryCounts(selectedBatch, { pending, done, failed }, jobRows.length) +
            (tickedJobIds.size > 0 ? ` · đã chọn ${tickedJobIds.size}` : '')}
        </div>
        <table>
          <thead>
            <tr>
              <th className="chk">
                <input
                  ref={headBox}
                  type="checkbox"
                  className="chk"
                  title="Chọn tất cả"
                  checked={allTicked}
                  onChange={(e) => setTickedJobIds(e.target.checked ? new Set(jobRows.map((j) => j.id)) : new Set())}
                />
              </th>
              <th>Thời gian</th>
              <th>Người nhận</th>
              <th>Nội dung</th>
              <th>Trạng thái</th>
              <th>Kết quả</th>
              <th />
            </tr>
          </thead>
          <tbody ref={bodyRef}>
            <SpacerRow height={rows.before} columns={COLUMNS} />
            {jobRows.length === 0 && (
              <tr>
                <td colSpan={7} className="muted">
                  Chưa có lệnh gửi nào. Vào tab Bạn bè hoặc Nhóm, chọn người nhận, soạn tin rồi Gửi ngay hoặc Lên lịch.
                </td>
              </tr>
            )}
            {rows.items.map(({ index, key }) => {
              const { job: j, detail } = lines[index];
              return detail ? (
                <JobDetail key={key} job={j} batchRows={batchRows} index={index} measure={rows.measure} />
              ) : (
                <JobRow
                  key={key}
                  job={j}
                  ticked={tickedJobIds.has(j.id)}
                  onTick={tickJob}
                  onOpen={openJob}
                  onRun={runJob}
                  index={index}
                  measure={rows.measure}
                />
              );
            })}
            <SpacerRow height={rows.after} columns={COLUMNS} />
          </tbody>
        </table>
        <div className="muted small">
          Bấm vào một chiến dịch để chỉ xem lệnh của nó. Bấm vào một dòng để xem đầy đủ nội dung và kết quả.
        </div>
      </div>
    </div>
  );
}

function BatchCard({ batch: b, active, onClick, onRetry, onCancel, onRename, onDelete }) {
  const state = batchStateLabel(b);
  const finished = batchFinished(b);
  return (
    <div className={active ? 'batch active' : 'batch'} onClick={onClick}>
      <div className="batch-top">
        <span className="batch-name" title={b.name}>
          {b.name}
        </span>
        <span className={state.cls ? `batch-state ${state.cls}` : 'batch-state'}>{state.text}</span>
      </div>
      <div className="bar" title={`${finished}/${b.total}`}>
        <div className="bar-done" style={{ width: `${barWidth(b.done, b.total)}%` }} />
        <div className="bar-failed" style={{ width: `${barWidth(b.failed, b.total)}%` }} />
        <div className="bar-cancelled" style={{ width: `${barWidth(b.cancelled, b.total)}%` }} />
      </div>
      <div className="batch-meta muted small">
        {`${b.done}/${b.total} đã gửi`}
        {b.failed > 0 && <span className="err">{` · ${b.failed} lỗi`}</span>}
        {b.pending > 0 && ` · ${b.pending} chờ`}
        {b.cancelled > 0 && ` · ${b.cancelled} huỷ`}
        {` · ${batchPercent(b)}%`}
      </div>
      {active && (
        <div className="batch-actions" onClick={(e) => e.stopPropagation()}>
          {b.failed > 0 && (
            <button type="button" onClick={onRetry}>
              {`Gửi lại ${b.failed} lỗi`}
            </button>
          )}
          {b.pending > 0 && (
            <button type="button" onClick={onCancel}>
              {`Huỷ ${b.pending} chờ`}
            </button>
          )}
          <button type="button" onClick={onRename}>
            Đổi tên
          </button>
          <button type="button" className="danger" disabled={b.running > 0} onClick={onDelete}>
            Xoá
          </button>
        </div>
      )}
    </div>
  );
}

function toggled(set, id) {
  const next = new Set(set);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}

const JobRow = memo(function JobRow({ job: j, ticked, onTick, onOpen, onRun, index, measure }) {
  const images = Array.isArray(j.images) ? j.images : [];
  const stop = (e) => e.stopPropagation();
  return (
    <tr
      ref={measure}
      data-index={index}
      className={`st-${j.status} job-row${ticked ? ' sel' : ''}`}
      onClick={() => onOpen(j.id)}
    >
      <td
        className="chk"
        onClick={(e) => {
          stop(e);
          if (e.target.tagName !== 'INPUT') onTick(j.id);
        }}
      >
        <input type="checkbox" className="chk" checked={ticked} onChange={() => onTick(j.id)} />
      </td>
      <td>{formatDateTime(j.runAt)}</td>
      <td>
        {j.targetName}
        {j.viaGroupName && <div className="muted small">{`qua nhóm ${j.viaGroupName}`}</div>}
        {j.phone && <div className="muted small">{`📱 ${j.phone}`}</div>}
      </td>
      <td className="ellipsis">
        {images.length > 0 && <span className="img-badge">{`🖼${images.length}`}</span>}
        {j.text ? j.text : images.length > 0 ? <span className="muted">(chỉ ảnh)</span> : null}
      </td>
      <td>{j.status}</td>
      <td className="ellipsis small">{jobResultText(j)}</td>
      <td onClick={stop}>
        {RUN_LABELS[j.status] && (
          <button type="button" className="small" onClick={() => onRun(j.id)}>
            {RUN_LABELS[j.status]}
          </button>
        )}
        {j.status === 'pending' && (
          <button type="button" className="small" onClick={() => api.cancelJob(j.id).catch(() => {})}>
            Huỷ
          </button>
        )}
        {j.status !== 'pending' && j.status !== 'running' && (
          <button type="button" className="small" onClick={() => api.deleteJob(j.id).catch(() => {})}>
            Xoá
          </button>
        )}
      </td>
    </tr>
  );
});

function JobDetail({ job: j, batchRows, index, measure }) {
  const images = Array.isArray(j.images) ? j.images : [];
  const batch = j.batchId ? batchRows.find((b) => b.id === j.batchId) : null;
  return (
    <tr className="job-detail" ref={measure} data-index={index}>
      <td colSpan={7}>
        <div className="detail-grid">
          <div>
            <b>Người nhận:</b> {j.targetName} <span className="muted small">{`(${j.targetId})`}</span>
            {j.batchId && (
              <>
                {' · '}
                <b>Chiến dịch:</b> {batch ? batch.name : j.batchId}
              </>
            )}
          </div>
          <div>
            <b>Thời gian:</b> {formatDateTime(j.runAt)}
            {' · '}
            <b>Trạng thái:</b> {j.status}
            {j.status === 'done' && j.sentAt ? ` · gửi lúc ${formatDateTime(j.sentAt)}` : null}
          </div>
          <div>
            <b>{`Nội dung ${hasPlaceholder(j.text) ? 'mẫu' : 'đầy đủ'}`}</b>
            {j.text ? <pre>{j.text}</pre> : <div className="muted">(không có chữ)</div>}
          </div>
          {j.sentText && (
            <div>
              <b>Nội dung đã gửi thực tế</b>
              <pre>{j.sentText}</pre>
            </div>
          )}
          {images.length > 0 && (
            <div>
              <b>{`Ảnh (${images.length})`}</b>
              {j.splitImages && <span className="muted small"> · gửi riêng trước phần chữ</span>}
              <pre>{images.join('\n')}</pre>
            </div>
          )}
          {(j.error || j.result) && (
            <div>
              <b>Kết quả đầy đủ</b>
              {j.error ? <pre className="err">{j.error}</pre> : <pre>{j.result}</pre>}
            </div>
          )}
        </div>
      </td>
    </tr>
  );
}

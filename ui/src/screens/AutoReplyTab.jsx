import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api.js';
import { errorText } from '../lib/errors.js';
import { useSubmit, watchEvent } from '../lib/hooks.js';
import { formatDateTime, relativeTime, todayStartEpoch } from '../lib/time.js';
import { keepUnchanged } from '../lib/rows.js';
import { runAction, showToast } from '../lib/toast.js';
import { SpacerRow, useWindowed } from '../lib/windowed.jsx';
import { ToggleSwitch } from '../shell/ToggleSwitch.jsx';
import { appendToken } from './compose.js';
import {
  MATCH_MODE_LABELS,
  SCOPE_LABELS,
  cooldownMinutes,
  cooldownSeconds,
  firstKeyword,
  matchModeLabel,
  scopeLabel,
  splitKeywords,
  todayCounts,
} from './reply.js';
import { VariableChips } from './SendComposer.jsx';

const LOG_ROW_HEIGHT = 26;

const LogRow = memo(function LogRow({ r, index, measure }) {
  return (
    <tr ref={measure} data-index={index} className={r.error ? 'st-failed' : undefined}>
      <td title={formatDateTime(r.at)}>{relativeTime(r.at)}</td>
      <td className="ellipsis" title={r.targetName}>
        {r.targetName}
      </td>
      <td className="wrap" title={r.incoming}>
        {r.incoming}
      </td>
      {r.error ? (
        <td className="wrap err" title={r.error}>{`Lỗi: ${r.error}`}</td>
      ) : (
        <td className="wrap" title={r.reply}>
          {r.reply}
        </td>
      )}
    </tr>
  );
});

const emptyForm = () => ({ keywords: '', matchMode: 'contains', scope: 'all', reply: '', cooldown: 30 });

// Keyword auto-reply of one account: the master switch, the log, the rules and the
// per-conversation choices made from the Zalo page.
export function AutoReplyTab({ account }) {
  const [replyEnabled, setReplyEnabled] = useState(false);
  const [ruleRows, setRuleRows] = useState([]);
  const [logRows, setLogRows] = useState([]);
  const [overrideRows, setOverrideRows] = useState([]);
  const [editingRuleId, setEditingRuleId] = useState(null);
  const [ruleForm, setRuleForm] = useState(emptyForm);
  const [guardSwitch] = useSubmit();
  const [guardRule, savingRule] = useSubmit();
  const [guardToggle] = useSubmit();

  const load = useCallback(async () => {
    try {
      const [settings, rules, log, overrides] = await Promise.all([
        api.accountSettings(account.id),
        api.listAutoReplies(account.id),
        api.autoReplyLog(account.id, 200),
        api.listThreadAutoReply(account.id),
      ]);
      setReplyEnabled(!!(settings && settings.autoReplyEnabled));
      setOverrideRows(Array.isArray(overrides) ? overrides : []);
      setRuleRows(Array.isArray(rules) ? rules : []);
      setLogRows((cur) => keepUnchanged(cur, Array.isArray(log) ? log : []));
    } catch (e) {
      showToast(errorText(e));
    }
  }, [account.id]);
  useEffect(() => {
    load();
  }, [load]);
  watchEvent(api.onAutoReply, () => load());
  watchEvent(api.onThreadAutoReply, () => load());

  const switchReplies = guardSwitch(async (on) => {
    setReplyEnabled(on);
    try {
      const s = await api.accountSettings(account.id);
      await api.saveAccountSettings(account.id, { ...s, autoReplyEnabled: on });
      if (on && !ruleRows.some((r) => r.enabled)) {
        showToast('Đã bật, nhưng chưa có luật nào. Thêm luật bên dưới.');
      }
    } catch (e) {
      showToast(errorText(e));
    }
  });

  const openNew = () => {
    setEditingRuleId('new');
    setRuleForm(emptyForm());
  };
  const openRule = (r) => {
    setEditingRuleId(r.id);
    setRuleForm({
      keywords: r.keywords,
      matchMode: r.matchMode,
      scope: r.scope,
      reply: r.reply,
      cooldown: cooldownMinutes(r.cooldownSecs),
    });
  };
  const setField = (patch) => setRuleForm((f) => ({ ...f, ...patch }));

  const saveRule = guardRule(() => {
    if (ruleForm.keywords.trim() === '') {
      showToast('Nhập ít nhất một từ khoá');
      return;
    }
    if (ruleForm.reply.trim() === '') {
      showToast('Nhập nội dung trả lời');
      return;
    }
    const editing = editingRuleId;
    const isNew = editing === 'new';
    const current = isNew ? null : ruleRows.find((r) => r.id === editing);
    return runAction(async () => {
      await api.saveAutoReply({
        accountId: account.id,
        id: isNew ? null : editing,
        keywords: ruleForm.keywords,
        matchMode: ruleForm.matchMode,
        scope: ruleForm.scope,
        reply: ruleForm.reply,
        cooldownSecs: cooldownSeconds(ruleForm.cooldown),
        enabled: isNew || !current ? true : !!current.enabled,
      });
      setEditingRuleId(null);
      await load();
    });
  });

  const toggleRule = guardToggle((r) =>
    runAction(async () => {
      await api.saveAutoReply({
        accountId: account.id,
        id: r.id,
        keywords: r.keywords,
        matchMode: r.matchMode,
        scope: r.scope,
        reply: r.reply,
        cooldownSecs: r.cooldownSecs,
        enabled: !r.enabled,
      });
      await load();
    }),
  );

  const deleteRule = (r) => {
    if (!window.confirm(`Xoá luật "${firstKeyword(r.keywords)}"?`)) return;
    runAction(async () => {
      await api.deleteAutoReply(r.id);
      await load();
    });
  };

  const clearOverride = (o) => runAction(() => api.clearThreadAutoReply(account.id, o.targetId));

  const { replies, errors } = todayCounts(logRows, todayStartEpoch());
  const logBox = useRef(null);
  const logBody = useRef(null);
  const logWindow = useWindowed({
    rows: logRows,
    estimate: LOG_ROW_HEIGHT,
    scrollRef: logBox,
    startRef: logBody,
  });
  const enabledRules = ruleRows.filter((r) => r.enabled).length;
  const editor = (
    <RuleEditor
      key="editor"
      form={ruleForm}
      onField={setField}
      onSave={saveRule}
      saving={savingRule}
      onCancel={() => setEditingRuleId(null)}
    />
  );

  return (
    <div className="split reply-split">
      <section className="list reply-log">
        <div className="toolbar">
          <h3>Trả lời tự động</h3>
          <ToggleSwitch
            checked={replyEnabled}
            onChange={switchReplies}
            label={replyEnabled ? 'Đang bật' : 'Đang tắt'}
            title="Bật/tắt trả lời tự động cho tài khoản này"
          />
          <span className="grow" />
          <button type="button" title="Đọc lại nhật ký" onClick={() => load()}>
            ⟳ Làm mới
          </button>
        </div>
        <div className="log-title">Đã trả lời gần đây</div>
        <div className="muted small">
          {`Hôm nay đã trả lời ${replies} tin`}
          {errors > 0 && <span className="err">{`, ${errors} lỗi`}</span>}
          {` · ${enabledRules}/${ruleRows.length} luật đang bật · ` +
            (replyEnabled
              ? 'tool đọc tin chưa đọc mỗi 5 giây khi cửa sổ Zalo đang mở'
              : 'bật công tắc để bắt đầu trả lời')}
        </div>
        <div className="reply-log-table" ref={logBox}>
          {logRows.length === 0 ? (
            <div className="muted small">
              Chưa trả lời ai. Khi có tin nhắn đến khớp từ khoá, dòng trả lời sẽ hiện ở đây kèm tin gốc và nội dung đã gửi.
            </div>
          ) : (
            <table className="log-table">
              <colgroup>
                <col style={{ width: '70px' }} />
                <col style={{ width: '160px' }} />
                <col />
                <col />
              </colgroup>
              <thead>
                <tr>
                  <th>Lúc</th>
                  <th>Ai</th>
                  <th>Tin đến</th>
                  <th>Đã trả lời</th>
                </tr>
              </thead>
              <tbody ref={logBody}>
                <SpacerRow height={logWindow.before} columns={4} />
                {logWindow.items.map(({ index, key }) => (
                  <LogRow key={key} r={logRows[index]} index={index} measure={logWindow.measure} />
                ))}
                <SpacerRow height={logWindow.after} columns={4} />
              </tbody>
            </table>
          )}
        </div>
      </section>
      <section className="compose has-body reply-rules">
        <div className="row">
          <h3 className="grow">{`Luật trả lời (${ruleRows.length})`}</h3>
          <button type="button" className="primary" disabled={editingRuleId === 'new'} onClick={openNew}>
            + Thêm luật
          </button>
        </div>
        {overrideRows.length > 0 && (
          <div className="thread-overrides">
            <h4>{`Cài riêng theo hội thoại (${overrideRows.length})`}</h4>
            <div className="muted small">
              Đặt từ tab Zalo (nút "🤖 Tự trả lời" trên hội thoại). "Bật" trả lời mọi tin đến của hội thoại đó, kể cả khi công tắc chung tắt; "Tắt" bỏ qua mọi luật.
            </div>
            <ul className="plain">
              {overrideRows.map((o) => (
                <li key={o.targetId} className="row">
                  <span className="ellipsis grow" title={o.targetName}>
                    {o.targetName ? o.targetName : o.targetId}
                  </span>
                  <span className={o.mode === 'off' ? 'small err' : 'small ok'}>
                    {o.mode === 'off' ? 'Tắt' : `Bật · ${o.label}`}
                  </span>
                  <button type="button" title="Trở về theo luật chung" onClick={() => clearOverride(o)}>
                    Bỏ
                  </button>
                </li>
              ))}
            </ul>
          </div>
        )}
        <div className="compose-body">
          <div className="muted small">
            Tin mới khớp từ khoá thì trả lời ngay, luật đứng trên được ưu tiên. Có dùng biến và spintax. Tin của chính mình và tin đã đọc không tính. Chỗ nào có [điền …] trong luật mẫu thì sửa cho đúng shop của bạn.
          </div>
          {ruleRows.length === 0 && editingRuleId !== 'new' && <div className="muted small">Chưa có luật nào.</div>}
          <ul className="tpl-list">
            {editingRuleId === 'new' && editor}
            {ruleRows.map((r) =>
              r.id === editingRuleId ? (
                editor
              ) : (
                <RuleItem
                  key={r.id}
                  rule={r}
                  onToggle={() => toggleRule(r)}
                  onEdit={() => openRule(r)}
                  onDelete={() => deleteRule(r)}
                />
              ),
            )}
          </ul>
        </div>
      </section>
    </div>
  );
}

function RuleItem({ rule: r, onToggle, onEdit, onDelete }) {
  const rest = r.cooldownSecs > 0 ? ` · nghỉ ${cooldownMinutes(r.cooldownSecs)} phút/người` : '';
  return (
    <li className={r.enabled ? undefined : 'off'}>
      <div className="tpl-main">
        <b>{splitKeywords(r.keywords).join(' · ')}</b>
        <span className="muted small">
          {` · ${matchModeLabel(r.matchMode)} · ${scopeLabel(r.scope)}${rest}${r.enabled ? '' : ' · đang tắt'}`}
        </span>
        <pre>{r.reply}</pre>
      </div>
      <div className="tpl-actions">
        <button type="button" onClick={onToggle}>
          {r.enabled ? 'Tắt' : 'Bật'}
        </button>
        <button type="button" onClick={onEdit}>
          Sửa
        </button>
        <button type="button" className="danger" onClick={onDelete}>
          Xoá
        </button>
      </div>
    </li>
  );
}

function RuleEditor({ form, onField, onSave, saving, onCancel }) {
  return (
    <li className="tpl-edit">
      <label>
        Từ khoá (mỗi dòng hoặc cách nhau bằng dấu phẩy; không phân biệt hoa thường)
        <textarea
          rows={2}
          spellCheck={false}
          placeholder={'giá, bảng giá\nship'}
          value={form.keywords}
          onChange={(e) => onField({ keywords: e.target.value })}
        />
      </label>
      <div className="row two-col">
        <label>
          Cách so khớp
          <select value={form.matchMode} onChange={(e) => onField({ matchMode: e.target.value })}>
            {Object.entries(MATCH_MODE_LABELS).map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </label>
        <label>
          Áp dụng cho
          <select value={form.scope} onChange={(e) => onField({ scope: e.target.value })}>
            {Object.entries(SCOPE_LABELS).map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label>
        Nội dung trả lời
        <textarea
          rows={4}
          spellCheck={false}
          placeholder="{Chào|Hi} {name}, shop gửi bảng giá…"
          value={form.reply}
          onChange={(e) => onField({ reply: e.target.value })}
        />
      </label>
      <VariableChips
        spintaxTitle="Mỗi lần chọn ngẫu nhiên một cách viết"
        onInsert={(token) => onField({ reply: appendToken(form.reply, token) })}
      />
      <label>
        Không trả lời lại cùng một người trong (phút, 0 = lần nào cũng trả lời)
        <input
          type="number"
          min={0}
          value={form.cooldown}
          onChange={(e) => onField({ cooldown: Math.max(0, Number(e.target.value) || 0) })}
        />
      </label>
      <div className="row">
        <button type="button" className="primary" disabled={saving} onClick={onSave}>
          Lưu luật
        </button>
        <button type="button" onClick={onCancel}>
          Huỷ
        </button>
      </div>
    </li>
  );
}

// Popovers of the conversation bar (auto-reply, scheduled message) and the toast.

import { button, curThread, localTime, mk, threadInfo } from './bars.js';
import { COMPOSER, q, text } from './page.js';
import { emit } from './protocol.js';
import { clearComposer } from './send.js';
import { ensureQuickStyle } from './style.js';

export function closePops() {
  for (const p of document.querySelectorAll('.qx-pop')) p.remove();
}

function popover(owner, build) {
  closePops();
  ensureQuickStyle();
  const pop = mk('div', 'qx-pop');
  build(pop);
  document.body.appendChild(pop);
  const r = owner.getBoundingClientRect();
  const h = pop.offsetHeight;
  const w = pop.offsetWidth;
  const below = r.bottom + h + 8 < window.innerHeight;
  pop.style.left = Math.max(8, Math.min(r.left, window.innerWidth - w - 8)) + 'px';
  pop.style.top = (below ? r.bottom + 4 : r.top - h - 4) + 'px';
  return pop;
}

// A press anywhere outside the open popover and its owner closes it.
export function closePopsOnOutsidePress() {
  document.addEventListener('mousedown', (ev) => {
    const t = ev.target;
    if (t instanceof Element && t.closest('.qx-pop, .qx-pop-owner')) return;
    closePops();
  }, true);
}

let toastTimer = null;

export function toast(arg) {
  const a = arg || {};
  ensureQuickStyle();
  let el = document.getElementById('qx-toast');
  if (!el) {
    el = mk('div');
    el.id = 'qx-toast';
    (document.body || document.documentElement).appendChild(el);
  }
  el.textContent = a.text === undefined || a.text === null ? '' : String(a.text);
  el.className = a.ok === false ? 'qx-err' : '';
  el.style.display = 'block';
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.style.display = 'none';
  }, 4000);
  if (a.clearComposer) {
    const c = q(COMPOSER);
    if (c) clearComposer(c);
  }
  return { ok: true };
}

function errorToast(text) {
  toast({ text: text, ok: false });
}

function radio(value, label, checked) {
  const wrap = mk('label', 'qx-radio');
  const input = mk('input');
  input.type = 'radio';
  input.name = 'qx-ar';
  input.value = value;
  input.checked = checked;
  wrap.append(input, document.createTextNode(' ' + label));
  return { wrap: wrap, input: input };
}

export function openAutoReplyPop(owner) {
  if (!threadInfo) return;
  const info = threadInfo;
  const cur = info.autoReply || { mode: 'default' };
  const mode = cur.mode || 'default';
  popover(owner, (pop) => {
    pop.appendChild(mk('div', 'qx-pop-title', 'Tự trả lời cho ' + (curThread.name || 'hội thoại này')));
    const rDefault = radio('default', 'Theo luật chung của tài khoản', mode === 'default');
    const rOn = radio('on', 'Bật: trả lời mọi tin đến của hội thoại này bằng', mode === 'on');
    const select = mk('select', 'qx-select');
    const rules = Array.isArray(info.rules) ? info.rules : [];
    const templates = Array.isArray(info.templates) ? info.templates : [];
    const group = (label, items, prefix, textOf) => {
      if (!items.length) return;
      const g = mk('optgroup');
      g.label = label;
      for (const it of items) {
        const o = mk('option', null, textOf(it));
        o.value = prefix + it.id;
        g.appendChild(o);
      }
      select.appendChild(g);
    };
    group('Luật trả lời', rules, 'rule:', (r) => r.label);
    group('Mẫu tin nhắn', templates, 'tpl:', (t) => t.name);
    if (!rules.length && !templates.length) {
      const o = mk('option', null, 'chưa có luật / mẫu nào');
      o.value = '';
      select.appendChild(o);
    }
    if (mode === 'on' && cur.source && cur.refId) {
      select.value = (cur.source === 'template' ? 'tpl:' : 'rule:') + cur.refId;
    }
    rOn.input.addEventListener('change', () => { if (rOn.input.checked) select.focus(); });
    const rOff = radio('off', 'Tắt: bỏ qua mọi luật cho hội thoại này', mode === 'off');
    const hint = mk('div', 'qx-hint', 'Khi bật, tool trả lời mỗi tin đến (cách nhau ít nhất 90 giây) kể cả khi công tắc chung đang tắt.');
    const row = mk('div', 'qx-pop-row');
    row.append(
      button('qx-btn qx-primary', 'Lưu', '', () => {
        const picked = [rDefault, rOn, rOff].find((r) => r.input.checked);
        const m = picked ? picked.input.value : 'default';
        const v = select.value;
        if (m === 'on' && !v) {
          errorToast('Chưa có luật hay mẫu để chọn (thêm ở tab Trả lời tự động / Cài đặt).');
          return;
        }
        emit('autoreply-set', {
          id: curThread.id,
          name: curThread.name,
          mode: m,
          source: v.startsWith('tpl:') ? 'template' : 'rule',
          refId: v.replace(/^(tpl:|rule:)/, ''),
        });
        closePops();
      }),
      button('qx-btn', 'Đóng', '', () => closePops()));
    pop.append(rDefault.wrap, rOn.wrap, select, rOff.wrap, hint, row);
  });
}

function composerText() {
  const c = q(COMPOSER);
  if (!c || c.classList.contains('empty')) return '';
  return (c.innerText || '').replace(/\u00a0/g, ' ').replace(/(\r?\n){3,}/g, '\n\n').trim();
}

function fmtWhen(d) {
  return localTime(d) + ' ' + d.toLocaleDateString('vi-VN');
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

function schedulePresets(now) {
  const at = (days, h, m) => {
    const d = new Date(now.getTime());
    d.setDate(d.getDate() + days);
    d.setHours(h, m, 0, 0);
    return d;
  };
  const late = now.getHours() >= 20;
  return [
    ['15 phút nữa', new Date(now.getTime() + 15 * 60000)],
    ['1 giờ nữa', new Date(now.getTime() + 60 * 60000)],
    ['3 giờ nữa', new Date(now.getTime() + 3 * 3600000)],
    [late ? 'Tối mai 20:00' : 'Tối nay 20:00', at(late ? 1 : 0, 20, 0)],
    ['Sáng mai 08:00', at(1, 8, 0)],
    ['Trưa mai 11:30', at(1, 11, 30)],
  ];
}

export function openSchedulePop(anchor) {
  const body = composerText();
  if (!body) {
    errorToast('Soạn nội dung trong ô chat trước, rồi bấm Gửi sau.');
    return;
  }
  if (!curThread.id) {
    errorToast('Không xác định được hội thoại đang mở.');
    return;
  }
  const thread = { id: curThread.id, name: curThread.name };
  const schedule = (d) => {
    emit('schedule', { id: thread.id, name: thread.name, text: body, runAt: Math.floor(d.getTime() / 1000) });
    closePops();
  };
  const now = new Date();
  popover(anchor, (pop) => {
    pop.appendChild(mk('div', 'qx-pop-title', 'Gửi sau cho ' + thread.name));
    pop.appendChild(mk('div', 'qx-hint', body.length > 120 ? body.slice(0, 120) + '…' : body));
    const grid = mk('div', 'qx-grid');
    for (const [label, when] of schedulePresets(now)) grid.appendChild(button('qx-btn', label, fmtWhen(when), () => schedule(when)));
    const input = mk('input', 'qx-input');
    input.type = 'datetime-local';
    const d = new Date(now.getTime() + 60 * 60000);
    input.value = `${String(d.getFullYear()).padStart(4, '0')}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
    const row = mk('div', 'qx-pop-row');
    row.append(input, button('qx-btn qx-primary', 'Lên lịch', '', () => {
      const when = new Date(input.value);
      if (!input.value || Number.isNaN(when.getTime())) {
        errorToast('Giờ không hợp lệ');
        return;
      }
      if (when.getTime() < Date.now() + 30000) {
        errorToast('Chọn một thời điểm trong tương lai');
        return;
      }
      schedule(when);
    }));
    pop.append(grid, row, mk('div', 'qx-hint', 'Tin nằm ở tab Lịch gửi; tool tự gửi khi tới giờ (trong giờ gửi an toàn).'));
  });
}

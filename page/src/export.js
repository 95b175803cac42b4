// Conversation export: the messages of a conversation, read from the page, and their files.

import { openThread } from './open.js';
import { endingAtTop, fiberOf } from './page.js';
import { emit, given, limitOf, safe, sleep } from './protocol.js';
import { ownName } from './status.js';

const reactFiber = fiberOf;

function chatItems() {
  const view = document.querySelector('#messageViewScroll');
  return view ? Array.from(view.querySelectorAll('.chat-item')) : [];
}

function msgProps(item) {
  const start = item.querySelector('.chat-message') || item;
  let f = reactFiber(start);
  for (let i = 0; i < 10 && f; i++) {
    const p = f.memoizedProps;
    if (p && typeof p === 'object' && p.data && typeof p.data === 'object' && !Array.isArray(p.data) && p.data.msgId) {
      return p;
    }
    f = f.return;
  }
  return null;
}

function numOrNull(v) {
  return v === undefined || v === null || v === '' ? null : Number(v);
}

function str(v) {
  return typeof v === 'string' ? v : '';
}

function orNull(v) {
  return v === undefined ? null : v;
}

function parseParams(body) {
  const p = body.params;
  if (typeof p === 'string') {
    try {
      const v = JSON.parse(p);
      return v && typeof v === 'object' ? v : {};
    } catch (e) {
      return {};
    }
  }
  return p && typeof p === 'object' ? p : {};
}

function photoOf(body, idx) {
  const params = parseParams(body);
  return {
    idx: idx,
    url: body.oriUrl || body.normalUrl || body.thumbUrl || null,
    width: numOrNull(params.width),
    height: numOrNull(params.height),
    title: body.title ? String(body.title) : '',
  };
}

const ORIGIN_KINDS = [
  [/sticker/, 'sticker', () => '', (b) => ({ id: orNull(b.id), catId: orNull(b.catId) })],
  [/voice/, 'voice', () => '', (b) => ({ href: orNull(b.href), duration: orNull(b.duration) })],
  [/video/, 'video', (b) => str(b.title), (b) => ({ href: orNull(b.href), thumb: orNull(b.thumb) })],
  [/gif/, 'gif', () => '', (b) => ({ href: orNull(b.href) })],
  [/file/, 'file', (b) => str(b.title) || str(b.fileName),
    (b) => ({ href: orNull(b.href), size: orNull(b.totalSize || b.size), ext: orNull(b.fileExt) })],
  [/location/, 'location', (b) => str(b.desc) || str(b.title), (b) => ({ lat: orNull(b.lat), lon: orNull(b.lon) })],
  [/recommended|link|share/, 'link', (b) => [str(b.title), str(b.description)].filter(Boolean).join('\n'),
    (b) => ({ href: orNull(b.href), thumb: orNull(b.thumb) })],
];

function describe(m) {
  const body = m.message;
  const origin = m.originMsgType === undefined || m.originMsgType === null ? '' : String(m.originMsgType);
  const out = { kind: 'text', text: '', images: [], extra: null };
  if (typeof body === 'string') {
    out.text = body;
    return out;
  }
  if (Array.isArray(body)) {
    out.kind = 'album';
    body.forEach((el, i) => {
      if (el && el.message && typeof el.message === 'object') out.images.push(photoOf(el.message, i));
    });
    return out;
  }
  if (!body || typeof body !== 'object') {
    out.kind = origin || 'unknown';
    return out;
  }
  if (origin === 'chat.photo' || m.msgType === 2) {
    out.kind = 'photo';
    out.images = [photoOf(body, 0)];
    out.text = str(body.title) || str(body.description);
    return out;
  }
  for (const [re, kind, textOf, extraOf] of ORIGIN_KINDS) {
    if (re.test(origin)) {
      out.kind = kind;
      out.text = textOf(body);
      out.extra = extraOf(body);
      return out;
    }
  }
  out.kind = origin || 'msg' + m.msgType;
  out.text = [body.title, body.description, body.text, body.content].filter((v) => typeof v === 'string' && v).join('\n');
  out.extra = safe(body, 4);
  return out;
}

function firstTime(m) {
  for (const v of [m.sendDttm, m.serverTime, m.localDttm]) {
    const n = numOrNull(v);
    if (n !== null && !Number.isNaN(n) && n !== 0) return n;
  }
  return null;
}

function blobSrcs(item) {
  return Array.from(item.querySelectorAll('img.zimg-el'))
    .map((img) => img.getAttribute('src') || '')
    .filter((src) => src.startsWith('blob:'));
}

function harvestMessages(convName) {
  const me = ownName();
  const seen = new Set();
  const out = [];
  for (const item of chatItems()) {
    const props = msgProps(item);
    if (!props) continue;
    const m = props.data;
    const msgId = String(m.msgId);
    if (seen.has(msgId)) continue;
    seen.add(msgId);
    const uid = props.user ? props.user.userId : undefined;
    const mine = item.classList.contains('me')
      || (uid !== undefined && uid !== null && uid !== '' && String(uid) === String(m.fromUid));
    const sender = mine
      ? me || 'Tôi'
      : String(props.senderName || m.dName || convName || (m.fromUid === undefined || m.fromUid === null ? '' : m.fromUid));
    const d = describe(m);
    if (d.images.length) {
      const blobs = blobSrcs(item);
      d.images.forEach((img, i) => { img.blob = blobs[i] || null; });
    }
    out.push({
      msgId: msgId,
      cliMsgId: m.cliMsgId ? String(m.cliMsgId) : null,
      ts: firstTime(m),
      fromUid: m.fromUid ? String(m.fromUid) : null,
      sender: sender,
      me: mine,
      kind: d.kind,
      text: d.text,
      images: d.images,
      extra: d.extra,
    });
  }
  return out;
}

async function loadHistory(max, progress) {
  const view = document.querySelector('#messageViewScroll');
  const box = view ? view.parentElement : null;
  if (!box) throw new Error('không thấy khung tin nhắn (#messageViewScroll)');
  let count = chatItems().length;
  let stale = 0;
  for (let round = 0; round < 400 && count < max; round++) {
    box.scrollTop = 0;
    box.dispatchEvent(new WheelEvent('wheel', { bubbles: true, deltaY: -400 }));
    let grew = false;
    for (let i = 0; i < 16; i++) {
      await sleep(250);
      const n = chatItems().length;
      if (n > count) {
        count = n;
        grew = true;
        break;
      }
    }
    progress(count);
    if (grew) {
      stale = 0;
    } else if (++stale >= 2) {
      break;
    }
  }
  return count;
}

export function exportConversation(p) {
  return endingAtTop(() => readConversation(p));
}

async function readConversation(p) {
  const query = p.query === null || p.query === undefined ? '' : String(p.query);
  const limit = limitOf(p.maxMessages, 2000);
  const opened = await openThread(query, p.targetId, !!p.hidden, p.hiddenPin);
  await sleep(1200);
  const loaded = await loadHistory(limit, (count) => emit('export-progress', { phase: 'load', count: count }));
  let messages = harvestMessages(query);
  messages.sort((a, b) => (a.ts || 0) - (b.ts || 0));
  if (messages.length > limit) messages = messages.slice(messages.length - limit);
  const view = document.querySelector('#messageViewScroll');
  if (view && view.parentElement) view.parentElement.scrollTop = view.parentElement.scrollHeight;
  return { opened: opened, loaded: loaded, name: query, me: ownName(), messages: messages };
}

async function readAddress(url) {
  const res = await fetch(url);
  const blob = await res.blob();
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return { mime: blob.type || 'application/octet-stream', size: blob.size, b64: btoa(bin) };
}

export async function fetchBlob(p) {
  if (given(p.url)) {
    try {
      return await readAddress(String(p.url));
    } catch (e) {
      // fall back to the message's image below
    }
  }
  const hasMsg = given(p.msgId);
  if (hasMsg) {
    const item = chatItems().find((it) => {
      const props = msgProps(it);
      return props && String(props.data.msgId) === String(p.msgId);
    });
    if (item) {
      item.scrollIntoView({ block: 'center' });
      const idx = Number(p.idx) || 0;
      for (let i = 0; i < 20; i++) {
        await sleep(300);
        const src = blobSrcs(item)[idx];
        if (!src) continue;
        try {
          return await readAddress(src);
        } catch (e) {
          // try again in the next round
        }
      }
    }
  }
  throw new Error('không lấy được ảnh' + (hasMsg ? ' của tin ' + p.msgId : ''));
}

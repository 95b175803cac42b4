// Composer and sending: text and pasted images into Zalo's composer, then the send.

import { openThread, openThreadByPhone } from './open.js';
import { COMPOSER, endingAtTop, keyEvent, q, text, visible } from './page.js';
import { openThreadViaGroup } from './profiles.js';
import { given, polls, sleep } from './protocol.js';

const ZALO_IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/jxl'];

function pasteEvent(data) {
  let ev;
  try {
    ev = new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: data });
  } catch (e) {
    ev = new Event('paste', { bubbles: true, cancelable: true });
  }
  if (ev.clipboardData !== data) Object.defineProperty(ev, 'clipboardData', { value: data });
  return ev;
}

function setComposerText(composer, value) {
  composer.focus();
  const data = new DataTransfer();
  data.setData('text/plain', value);
  composer.dispatchEvent(pasteEvent(data));
}

export function clearComposer(composer) {
  composer.focus();
  const line = document.createElement('div');
  line.id = 'input_line_0';
  line.appendChild(document.createElement('br'));
  composer.replaceChildren(line);
  composer.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContentBackward' }));
  composer.dispatchEvent(keyEvent('keydown', 'Backspace', 'Backspace', 8));
  composer.dispatchEvent(keyEvent('keyup', 'Backspace', 'Backspace', 8));
}

function pressEnter(composer) {
  for (const type of ['keydown', 'keypress', 'keyup']) {
    composer.dispatchEvent(keyEvent(type, 'Enter', 'Enter', 13));
  }
}

function isPrimary(el) {
  const cls = el.getAttribute('class') || '';
  return cls.includes('btn-tertiary-primary') || cls.includes('btn-primary');
}

function sendButton() {
  const all = Array.from(document.querySelectorAll('.chat-box-input-button, [title="Gửi"]'))
    .filter((el) => visible(el) && isPrimary(el));
  return all.length ? all[all.length - 1] : null;
}

function hasSendButton() {
  return sendButton() !== null;
}

function clickSendButton() {
  const btn = sendButton();
  if (!btn) return false;
  for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click']) {
    const Ctor = type.startsWith('pointer') && typeof PointerEvent === 'function' ? PointerEvent : MouseEvent;
    btn.dispatchEvent(new Ctor(type, { bubbles: true, cancelable: true, view: window }));
  }
  return true;
}

function msgCount() {
  return document.querySelectorAll('[id^="bb_msg_id_"]').length;
}

function previewCount() {
  const n = parseInt(text(document.querySelector('.input-preview-area-header__count')), 10);
  return Number.isFinite(n) ? n : 0;
}

function base64ToFile(img) {
  const bin = atob(String(img.b64 || ''));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  const type = img.mime ? String(img.mime) : 'image/png';
  const name = img.name ? String(img.name) : 'photo.png';
  return new File([bytes], name, { type: type });
}

async function toZaloFile(img) {
  const file = base64ToFile(img);
  if (ZALO_IMAGE_TYPES.includes(file.type)) return file;
  const bitmap = await createImageBitmap(file);
  const canvas = document.createElement('canvas');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  canvas.getContext('2d').drawImage(bitmap, 0, 0);
  if (bitmap.close) bitmap.close();
  const blob = await new Promise((resolve, reject) => {
    canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('PNG encoding failed'))), 'image/png');
  });
  const base = (img.name ? String(img.name) : 'photo').replace(/\.[^.]*$/, '');
  return new File([blob], base + '.png', { type: 'image/png' });
}

async function pasteImages(composer, files) {
  composer.focus();
  const data = new DataTransfer();
  for (const f of files) data.items.add(f);
  composer.dispatchEvent(pasteEvent(data));
  const checks = polls(15000, 300);
  for (let i = 0; i < checks; i++) {
    await sleep(300);
    if (previewCount() >= files.length) return true;
  }
  return previewCount() > 0;
}

async function attachImages(composer, images) {
  const files = await Promise.all(images.map(toZaloFile));
  for (let attempt = 0; attempt < 3; attempt++) {
    if (attempt > 0) await sleep(1500);
    await pasteImages(q(COMPOSER) || composer, files);
    const n = previewCount();
    if (n > 0) return n;
  }
  throw new Error('không đính kèm được ảnh (Zalo không nhận ảnh dán vào sau 3 lần thử)');
}

async function submitAndWait(composer, n) {
  const before = msgCount();
  let via = 'button';
  if (!clickSendButton()) {
    pressEnter(composer);
    via = 'enter';
  }
  const checks = 12 + 8 * n;
  for (let i = 0; i < checks; i++) {
    await sleep(300);
    if (msgCount() > before) return { sent: true, via: via };
  }
  return { sent: false, via: via };
}

async function waitComposerReady() {
  const checks = polls(20000, 300);
  for (let i = 0; i < checks; i++) {
    await sleep(300);
    const c = q(COMPOSER);
    if (c && previewCount() === 0 && c.classList.contains('empty')) break;
  }
  await sleep(1500);
}

async function typeText(value) {
  const composer = q(COMPOSER);
  if (!composer) throw new Error('không tìm thấy ô soạn tin (#richInput)');
  setComposerText(composer, value);
  const lines = value.replace(/[\r\n]+$/, '').split(/\r\n|\r|\n/).length;
  const checks = polls(8000, 300);
  for (let i = 0; i < checks; i++) {
    await sleep(300);
    const c = q(COMPOSER);
    if (c && hasSendButton() && !c.classList.contains('empty') && c.children.length >= lines) return c;
  }
  if (hasSendButton()) return q(COMPOSER) || document.querySelector(COMPOSER);
  throw new Error('không nhập được nội dung vào ô soạn tin');
}

// A draft the user left, or what a failed earlier attempt put in, must never go out with this
// message: the composer starts empty, and attachments that clearing cannot remove stop the send.
async function startEmpty(composer) {
  clearComposer(composer);
  await sleep(300);
  if (previewCount() > 0) {
    throw new Error('ô soạn tin còn ảnh đính kèm cũ, không gửi để tránh gửi nhầm');
  }
  return q(COMPOSER) || composer;
}

export function sendMessage(p) {
  return endingAtTop(() => send(p));
}

async function send(p) {
  const images = Array.isArray(p.images) ? p.images : [];
  const msg = p.text === null || p.text === undefined ? '' : String(p.text);
  const hasText = msg.trim() !== '';
  if (!hasText && images.length === 0) throw new Error('nội dung trống');

  let opened;
  if (given(p.phone)) {
    opened = await openThreadByPhone(p.phone);
  } else if (given(p.viaGroupId)) {
    opened = await openThreadViaGroup(p.viaGroupName, p.viaGroupId, p.query, p.targetId);
  } else {
    opened = await openThread(p.query, p.targetId, !!p.hidden, p.hiddenPin);
  }

  let composer = q(COMPOSER);
  if (!composer) throw new Error('không tìm thấy ô soạn tin (#richInput)');
  composer = await startEmpty(composer);

  if (p.splitImages === true && hasText && images.length > 0) {
    const count = await attachImages(composer, images);
    const first = await submitAndWait(q(COMPOSER) || composer, images.length);
    if (!first.sent) {
      clearComposer(q(COMPOSER) || composer);
      throw new Error('đã đính kèm ảnh nhưng không thấy tin ảnh mới trong hội thoại (có thể chưa gửi được)');
    }
    await waitComposerReady();
    composer = await typeText(msg);
    const second = await submitAndWait(composer, 0);
    clearComposer(q(COMPOSER) || composer);
    if (!second.sent) {
      // The images did go out: this is reported as a partial delivery and must not be retried.
      throw new Error('đã gửi ảnh nhưng không thấy tin chữ mới trong hội thoại (có thể chưa gửi được)');
    }
    return { opened: opened, sent: true, via: second.via, images: count, split: true };
  }

  let count = 0;
  if (hasText) composer = await typeText(msg);
  if (images.length > 0) count = await attachImages(composer, images);
  const r = await submitAndWait(composer, images.length);
  clearComposer(q(COMPOSER) || composer);
  if (!r.sent) throw new Error('đã soạn xong nhưng không thấy tin mới trong hội thoại (có thể chưa gửi được)');
  return { opened: opened, sent: r.sent, via: r.via, images: count };
}

export async function fillComposer(p) {
  const composer = await typeText(p.text === null || p.text === undefined ? '' : String(p.text));
  composer.focus();
  return { ok: true };
}

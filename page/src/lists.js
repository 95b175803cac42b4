// Lists read from the page: contacts, the conversation list and the inbox.

import { userIdle } from './activity.js';
import {
  cleanAvatar, cleanName, clickSubmenu, clickTab, convScroller, endingAtTop, fiberProps,
  harvestContactRows, harvestConvList, hiddenIdSet, revealHidden, scrollHarvest, scrollerOf, text,
} from './page.js';
import { sleep } from './protocol.js';

function rowProps(row, id) {
  return fiberProps(row, (p) => p.id === id && 'displayName' in p);
}

function unreadOf(props, id) {
  try {
    const entry = props.convlistController.unreadDataManager.data[id];
    const n = Number(entry.smsUnreadCount);
    return Number.isFinite(n) ? Math.trunc(n) : 0;
  } catch (e) {
    return 0;
  }
}

function msgTime(preview) {
  const t = preview && preview.messageTime !== undefined && preview.messageTime !== null
    ? Number(preview.messageTime)
    : 0;
  return Number.isFinite(t) ? Math.floor(t) : 0;
}

function harvestThreads(map) {
  const list = document.querySelector('#conversationList');
  if (!list) return;
  for (const row of list.querySelectorAll('.msg-item[anim-data-id]')) {
    const id = row.getAttribute('anim-data-id');
    if (!id || map.has(id)) continue;
    const props = rowProps(row, id);
    let name = props && props.displayName ? cleanName(props.displayName) : null;
    if (!props || !props.displayName) name = cleanName(text(row.querySelector('.conv-item-title__name')));
    if (!name) continue;
    const time = props ? msgTime(props.previewMsg) : 0;
    let kind;
    if (props && typeof props.isGroup === 'boolean') kind = props.isGroup ? 'group' : 'friend';
    else kind = id.startsWith('g') ? 'group' : 'friend';
    const img = row.querySelector('img');
    map.set(id, {
      id: id,
      kind: kind,
      name: name,
      avatar: cleanAvatar(img ? img.getAttribute('src') : null),
      pinned: row.classList.contains('pinned'),
      lastMsgAt: time > 0 ? Math.floor(time / 1000) : null,
      unread: props ? unreadOf(props, id) : 0,
    });
  }
}

// Revealing hidden conversations opens them, which moves the conversation list.
export function contacts(params) {
  return endingAtTop(() => readContacts(params));
}

async function readContacts(params) {
  const pin = params && params.hiddenPin;
  const map = new Map();
  if (document.querySelector('#conversationList')) {
    await scrollHarvest(convScroller(), () => harvestConvList(map), 60);
  }
  if (await clickTab('Danh bạ')) {
    await clickSubmenu(/bạn bè/iu);
    await sleep(400);
    let first = document.querySelector('.contact-item-v2-wrapper');
    await scrollHarvest(first ? scrollerOf(first) : null, () => harvestContactRows(map, 'friend'), 120);
    if (await clickSubmenu(/nhóm/iu)) {
      await sleep(400);
      first = document.querySelector('.contact-item-v2-wrapper');
      await scrollHarvest(first ? scrollerOf(first) : null, () => harvestContactRows(map, 'group'), 120);
    }
  }
  const hiddenIds = hiddenIdSet();
  for (const entry of map.values()) if (hiddenIds.has(entry.id)) entry.hidden = true;
  if (pin !== undefined && pin !== null && pin !== '') {
    try {
      for (const h of await revealHidden(pin)) {
        let hit = map.get(h.id);
        if (!hit) {
          for (const e of map.values()) {
            if (e.hidden && e.name === h.name) {
              hit = e;
              break;
            }
          }
        }
        if (hit) hit.hidden = true;
        else map.set(h.id, h);
      }
    } catch (e) {
      // the list gathered so far stands
    }
  }
  await clickTab('Tin nhắn');
  return Array.from(map.values(), (e) => ({
    id: e.id,
    kind: e.kind,
    name: e.name,
    avatar: e.avatar,
    hidden: !!e.hidden,
    source: e.hidden ? 'hidden' : 'dom',
  }));
}

export async function threads() {
  await clickTab('Tin nhắn');
  const map = new Map();
  if (document.querySelector('#conversationList')) {
    await scrollHarvest(convScroller(), () => harvestThreads(map), 80);
  }
  return Array.from(map.values());
}

// New messages come in at the top of the conversation list and only the rows near its viewport
// are drawn. A list the user scrolled stays where they put it while they use the page; once the
// page has had no input from them for a while, it is read from its top and left there.
export async function inbox() {
  if (!document.querySelector('#conversationList')) return [];
  const scroller = convScroller();
  if (scroller && scroller.scrollTop !== 0 && userIdle()) {
    scroller.scrollTop = 0;
    await sleep(85);
  }
  const list = document.querySelector('#conversationList');
  if (!list) return [];
  const out = [];
  for (const row of list.querySelectorAll('.msg-item[anim-data-id]')) {
    const id = row.getAttribute('anim-data-id');
    if (!id) continue;
    const props = rowProps(row, id);
    if (!props) continue;
    const preview = props.previewMsg && typeof props.previewMsg === 'object' ? props.previewMsg : {};
    const sender = preview.dName === undefined || preview.dName === null || preview.dName === ''
      ? null
      : String(preview.dName);
    out.push({
      id: id,
      name: cleanName(props.displayName) || '',
      kind: props.isGroup === true ? 'group' : 'friend',
      unread: unreadOf(props, id),
      lastMsgMs: msgTime(preview),
      text: typeof preview.message === 'string' ? preview.message : '',
      sender: sender,
      system: !!preview.isSystemMsg,
    });
  }
  return out;
}

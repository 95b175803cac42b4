// Group members: the member list of a group read from its panel, and the ids Zalo keeps for it in
// its stored data.

import { openThread } from './open.js';
import { endingAtTop, scrollerOf, text, visible } from './page.js';
import {
  closeModal, memberFromRow, memberRows, modalUserId, openMemberPanel, profileModal,
} from './profiles.js';
import { emit, given, limitOf, sleep, tasks } from './protocol.js';
import { ownName } from './status.js';
import { listDbs, openDb, req } from './storage.js';

export async function storedGroupIds(groupId) {
  const out = { memberIds: [], friendIds: [], totalMember: null };
  let db = null;
  try {
    const hit = (await listDbs()).find((d) => typeof d.name === 'string' && /^zdb_\d+$/.test(d.name));
    if (!hit) return out;
    db = await openDb(hit.name);
    if (typeof groupId === 'string' && /^g\d+$/.test(groupId)) {
      const rec = await req(db.transaction('group', 'readonly').objectStore('group').get(groupId));
      if (rec && typeof rec === 'object') {
        out.memberIds = Array.isArray(rec.memberIds) ? rec.memberIds.map(String) : [];
        out.totalMember = typeof rec.totalMember === 'number' ? rec.totalMember : null;
      }
    }
    const keys = await req(db.transaction('friend', 'readonly').objectStore('friend').getAllKeys());
    out.friendIds = keys.map(String);
  } catch (e) {
    // what was read so far stands
  } finally {
    if (db) db.close();
  }
  return out;
}

function memberCount(label) {
  const m = /(\d[\d.]*)\s*thành viên/iu.exec(label || '');
  if (!m) return null;
  const n = parseInt(m[1].replace(/\./g, ''), 10);
  return n > 0 ? n : null;
}

export function groupMembers(p) {
  return endingAtTop(() => readMembers(p));
}

async function readMembers(p) {
  tasks.cancelled = false;
  const query = p.query === null || p.query === undefined ? '' : String(p.query);
  const limit = limitOf(p.maxMembers, 5000);
  const withIds = p.withIds === true;
  const opened = await openThread(query, p.targetId, !!p.hidden, p.hiddenPin);
  await sleep(800);
  const ctl = Array.from(document.querySelectorAll('[title]'))
    .find((el) => visible(el) && (el.getAttribute('title') || '').includes('hành viên'));
  if (!ctl) throw new Error('đây không phải nhóm (không thấy nút thành viên)');
  const total = memberCount(ctl.getAttribute('title') || text(ctl));
  if (!(await openMemberPanel())) throw new Error('không mở được danh sách thành viên');
  const restricted = /chỉ trưởng\/phó/iu.test(text(document.querySelector('.chat-box-member')));
  const members = [];
  const progress = (phase) => emit('members-progress', {
    phase: phase, done: members.length, total: Math.min(total === null ? members.length : total, limit),
  });
  const first = memberRows()[0];
  const scroller = first ? scrollerOf(first) : null;
  const keys = new Set();
  const uids = new Set();

  async function readRow(row) {
    const m = memberFromRow(row);
    if (!m.name || keys.has(m.key)) return;
    keys.add(m.key);
    let uid = null;
    if (withIds) {
      (row.querySelector('.chat-box-member__info__name') || row).click();
      let modal = null;
      for (let i = 0; i < 20 && !modal; i++) {
        await sleep(100);
        modal = profileModal();
      }
      if (modal) {
        await sleep(120);
        uid = modalUserId(modal);
        await closeModal();
      }
      if (uid !== null) {
        if (uids.has(uid)) return;
        uids.add(uid);
      }
    }
    members.push({ uid: uid, name: m.name, avatar: m.avatar, role: m.role, me: m.me, isFriend: m.isFriend });
    if (members.length % 5 === 0) progress(withIds ? 'ids' : 'names');
  }

  let last = -1;
  let stale = 0;
  for (let step = 0; step < 2000 && members.length < limit; step++) {
    if (tasks.cancelled) throw new Error('Đã huỷ');
    for (const row of memberRows()) {
      if (members.length >= limit) break;
      await readRow(row);
    }
    if (!scroller) break;
    scroller.scrollTop += Math.max(200, 0.6 * scroller.clientHeight);
    await sleep(120);
    if (scroller.scrollTop === last) {
      if (++stale >= 3) break;
      await sleep(500);
    } else {
      stale = 0;
    }
    last = scroller.scrollTop;
  }
  if (scroller) scroller.scrollTop = 0;
  await closeModal();
  const stored = await storedGroupIds(p.targetId);
  progress('done');
  return {
    opened: opened,
    groupId: given(p.targetId) ? p.targetId : null,
    name: query,
    me: ownName(),
    total: total !== null ? total : stored.totalMember,
    restricted: restricted,
    members: members,
    memberIds: stored.memberIds,
    friendIds: stored.friendIds,
  };
}

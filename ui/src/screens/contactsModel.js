import { storageGetJson, storageSet } from '../lib/storage.js';

// The contacts screen's list: stored contacts of the core followed by recipients imported from
// files, which exist only in this interface (local storage, per account).

const collator = new Intl.Collator('vi');

export const importedKey = (accountId) => `imported_members:${accountId}`;

// The imported recipients of an account; absent or unreadable content gives an empty list.
export function loadImported(accountId) {
  const list = storageGetJson(importedKey(accountId), []);
  return Array.isArray(list) ? list.filter((e) => e && typeof e === 'object') : [];
}

// Stores the list; an empty list removes the key.
export function saveImported(accountId, list) {
  storageSet(importedKey(accountId), list.length ? JSON.stringify(list) : null);
}

// An imported recipient shaped like a stored contact, so that the list and the panes treat
// both alike.
function importedRecipient(accountId, kind, id, name, extra) {
  return {
    accountId,
    id,
    kind,
    name,
    avatar: null,
    source: 'csv',
    hidden: false,
    raw: null,
    pinned: false,
    unread: 0,
    lastMsgAt: null,
    excluded: false,
    tags: [],
    ...extra,
  };
}

const text = (v) => (v === null || v === undefined ? '' : String(v));

// The members of a member file (`MemberTarget` list) that are not yet in `existingIds`, as
// imported recipients. Duplicates inside the file are taken once.
export function newMemberRecipients(accountId, members, existingIds) {
  const seen = new Set(existingIds);
  const out = [];
  for (const m of members || []) {
    const uid = text(m && m.uid);
    if (seen.has(uid)) continue;
    seen.add(uid);
    out.push(
      importedRecipient(accountId, 'member', uid, text(m.name) || uid, {
        viaGroupId: m.groupId ?? null,
        viaGroupName: m.groupName ?? null,
      }),
    );
  }
  return out;
}

// The targets of a phone list that are not yet in `existingIds`, as imported recipients.
export function newPhoneRecipients(accountId, targets, existingIds) {
  const seen = new Set(existingIds);
  const out = [];
  for (const t of targets || []) {
    const phone = text(t && t.phone);
    const id = `p:${phone}`;
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(importedRecipient(accountId, 'phone', id, text(t.name) || phone, { phone }));
  }
  return out;
}

export function memberImportToast(added, skipped) {
  let s = `Đã thêm ${added} thành viên từ file`;
  if (skipped > 0) s += `, bỏ qua ${skipped} người đã có trong danh sách`;
  return s;
}

export function phoneImportToast(added, skipped, invalid) {
  let s = `Đã thêm ${added} số điện thoại từ file`;
  if (skipped > 0) s += `, ${skipped} số đã có`;
  if (invalid > 0) s += `, bỏ ${invalid} dòng không phải số hợp lệ`;
  return `${s}. Zalo giới hạn tìm theo số, xem mục Giờ gửi an toàn.`;
}

// Runs of white space become one blank, the ends go, letters are lower-cased; accents stay.
export function normalizeSearch(s) {
  return text(s).replace(/\s+/g, ' ').trim().toLowerCase();
}

// The normalised name of an entry, worked out once per entry object: a load brings new objects,
// a keystroke in the search box does not.
const searchKeys = new WeakMap();
function searchKey(e) {
  let key = searchKeys.get(e);
  if (key === undefined) {
    key = normalizeSearch(e.name);
    searchKeys.set(e, key);
  }
  return key;
}

// The normalised names of an ordered list, index by index, worked out on its first search.
const searchKeyLists = new WeakMap();
function searchKeysOf(ordered) {
  let keys = searchKeyLists.get(ordered);
  if (keys === undefined) {
    keys = ordered.map(searchKey);
    searchKeyLists.set(ordered, keys);
  }
  return keys;
}

// The whole list in the chosen order. `recent`: pinned first, then the latest message, then the
// name in Vietnamese order; `name`: as given (the core's order, imported entries after).
// Entries without a message time are most of a long list and all tie on the time: they are
// ordered by name alone, from the core's order by name, which is nearly that order already.
export function orderEntries(all, order) {
  if (order !== 'recent') return all;
  const byName = (a, b) => collator.compare(text(a.name), text(b.name));
  const byTime = (a, b) => (b.lastMsgAt || 0) - (a.lastMsgAt || 0) || byName(a, b);
  const parts = [[], [], [], []]; // pinned with a time, pinned without, the rest likewise
  for (const e of all) parts[(e.pinned ? 0 : 2) + (e.lastMsgAt ? 0 : 1)].push(e);
  return [
    ...parts[0].sort(byTime),
    ...parts[1].sort(byName),
    ...parts[2].sort(byTime),
    ...parts[3].sort(byName),
  ];
}

// The entries of an ordered list that pass the filters, in the same order. `tag` is "" (every
// entry), "__excluded" or one tag name.
export function filterEntries(ordered, { kind = 'all', tag = '', search = '' }) {
  const needle = normalizeSearch(search);
  if (kind === 'all' && tag === '' && needle === '') return ordered;
  const keys = needle === '' ? null : searchKeysOf(ordered);
  const out = [];
  for (let i = 0; i < ordered.length; i++) {
    const e = ordered[i];
    if (keys !== null && !keys[i].includes(needle)) continue;
    if (kind !== 'all' && e.kind !== kind) continue;
    if (tag === '__excluded' ? !e.excluded : tag !== '' && !(Array.isArray(e.tags) && e.tags.includes(tag))) {
      continue;
    }
    out.push(e);
  }
  return out;
}

// The entries shown for the filters and the order.
export function visibleEntries(all, { order = 'recent', ...filters }) {
  return filterEntries(orderEntries(all, order), filters);
}

// The distinct tags of the stored contacts, in Vietnamese order.
export function tagList(contacts) {
  const tags = new Set();
  for (const c of contacts) for (const t of Array.isArray(c.tags) ? c.tags : []) tags.add(t);
  return [...tags].sort(collator.compare);
}

// "{} người, {} nhóm" of the selected entries, the parts that are not zero, or "0 người nhận".
export function recipientSummary(all, selected) {
  if (selected.size === 0) return '0 người nhận';
  let people = 0;
  let groups = 0;
  for (const e of all) {
    if (!selected.has(e.id)) continue;
    if (e.kind === 'group') groups += 1;
    else people += 1;
  }
  const parts = [];
  if (people > 0) parts.push(`${people} người`);
  if (groups > 0) parts.push(`${groups} nhóm`);
  return parts.length ? parts.join(', ') : '0 người nhận';
}

// An unread count as the badge shows it.
export const unreadBadge = (n) => (n > 99 ? '99+' : String(n));

// Avatars are shown only for web and inline image addresses.
export function isContactAvatar(avatar) {
  return (
    typeof avatar === 'string' &&
    (avatar.startsWith('http:') || avatar.startsWith('https:') || avatar.startsWith('data:'))
  );
}

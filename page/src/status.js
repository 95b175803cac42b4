// Status and readiness: which page is loaded and whether the account is signed in, with its name
// and avatar.

import { COMPOSER, q } from './page.js';

const CHAT_HOST = typeof window.__QX_CHAT_HOST === 'string' && window.__QX_CHAT_HOST
  ? window.__QX_CHAT_HOST
  : 'chat.zalo.me';

export function ownName() {
  const m = /^Zalo\s*[-–]\s*(.+)$/.exec(document.title || '');
  return m ? m[1].trim() : null;
}

function ownAvatar() {
  const img = document.querySelector('.nav__tabs__zalo img');
  const src = img ? img.getAttribute('src') || '' : '';
  return /^https?:/.test(src) ? src : null;
}

export function status() {
  const onChat = location.host === CHAT_HOST;
  const loggedIn = onChat
    && (!!q(COMPOSER) || !!document.querySelector('#conversationList, #main-tab, #contact-search-input'));
  return {
    host: location.host,
    url: location.href,
    title: document.title,
    zaloName: ownName(),
    zaloAvatar: loggedIn ? ownAvatar() : null,
    loggedIn: loggedIn,
    readyState: document.readyState,
  };
}

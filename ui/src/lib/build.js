/* global __TORVANE_BUILD__ */
// Settings fixed when the interface was built (see build-settings.js).
const built = typeof __TORVANE_BUILD__ !== 'undefined' ? __TORVANE_BUILD__ : null;

export const ZALO_LOGIN_HOST = built ? built.zaloLoginHost : 'id.zalo.me';
export const SUPPORT_LINKS = built ? built.supportLinks : [];

// Values fixed when the interface is built. The C++ build passes the same environment
// variables, so the core and the interface agree on them.
const DEFAULTS = {
  TORVANE_ZALO_LOGIN_HOST: 'id.zalo.me',
  TORVANE_SUPPORT_LINK_1: 'https://quillon.vn/torvane',
  TORVANE_SUPPORT_LINK_2: 'https://zalo.me/g/torvane',
  TORVANE_SUPPORT_LINK_3: 'https://www.facebook.com/quillon.vn',
  TORVANE_SUPPORT_LINK_4: 'https://www.facebook.com/groups/torvane',
};

export function buildSettings(env = process.env) {
  const pick = (name) => {
    const v = env[name];
    return typeof v === 'string' && v.trim() !== '' ? v.trim() : DEFAULTS[name];
  };
  return {
    zaloLoginHost: pick('TORVANE_ZALO_LOGIN_HOST'),
    supportLinks: [1, 2, 3, 4].map((i) => pick(`TORVANE_SUPPORT_LINK_${i}`)),
  };
}

// Replacements handed to the bundler: the code reads them as the global constant __TORVANE_BUILD__.
export function buildDefines(env = process.env) {
  return { __TORVANE_BUILD__: JSON.stringify(buildSettings(env)) };
}

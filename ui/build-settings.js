// Values fixed when the interface is built. Their defaults are the build's own, read from
// cmake/settings.cmake, the one file that holds the build settings; the C++ build passes its
// (possibly overridden) values as environment variables, so the core, the interface and the
// interface's tests all use the same addresses.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const SETTINGS_FILE = fileURLToPath(new URL('../cmake/settings.cmake', import.meta.url));

// Every `set(NAME "value" CACHE ...)` of a CMake settings file, by name.
export function readCmakeSettings(text = readFileSync(SETTINGS_FILE, 'utf8')) {
  const out = {};
  for (const m of text.matchAll(/^\s*set\((TORVANE_[A-Z0-9_]+)\s+"((?:[^"\\]|\\.)*)"\s+CACHE\b/gm)) {
    out[m[1]] = m[2].replace(/\\(.)/g, '$1');
  }
  return out;
}

function defaults() {
  const s = readCmakeSettings();
  const need = (name) => {
    if (typeof s[name] !== 'string') throw new Error(`${SETTINGS_FILE} does not set ${name}`);
    return s[name];
  };
  return {
    TORVANE_ZALO_LOGIN_HOST: new URL(need('TORVANE_ZALO_LOGIN_ORIGIN')).host,
    TORVANE_SUPPORT_LINK_1: need('TORVANE_SUPPORT_LINK_1'),
    TORVANE_SUPPORT_LINK_2: need('TORVANE_SUPPORT_LINK_2'),
    TORVANE_SUPPORT_LINK_3: need('TORVANE_SUPPORT_LINK_3'),
    TORVANE_SUPPORT_LINK_4: need('TORVANE_SUPPORT_LINK_4'),
  };
}

export function buildSettings(env = process.env) {
  const base = defaults();
  const pick = (name) => {
    const v = env[name];
    return typeof v === 'string' && v.trim() !== '' ? v.trim() : base[name];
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

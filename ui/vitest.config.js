import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import { buildDefines } from './build-settings.js';

// The helpers must not depend on the machine's time zone: run them in one far from UTC+7.
process.env.TZ = 'America/New_York';

const here = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  define: buildDefines({}),
  resolve: {
    // Tests live outside this folder; their bare imports resolve from here.
    alias: {
      'playwright-core': `${here}node_modules/playwright-core/index.mjs`,
    },
  },
  test: {
    dir: fileURLToPath(new URL('../tests/ui', import.meta.url)),
    include: ['**/*.test.{js,jsx}'],
    globals: true,
    environment: 'node',
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});

import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { buildDefines } from './build-settings.js';

// The shell serves exactly three files from the program: index.html, one script and one style
// sheet, all under absolute paths. Nothing else may come out of the build.
export default defineConfig({
  base: '/',
  plugins: [react()],
  define: buildDefines(),
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    target: 'es2020',
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
        codeSplitting: false,
      },
    },
  },
});

import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';

const distDir = fileURLToPath(new URL('../dist', import.meta.url));

// Beside Vite's manifest (the chunk graph), the modules each chunk holds: the bundle test
// checks from both that the heavy libraries stay out of the entry chunk and its static imports.
function chunkModules(): Plugin {
  return {
    name: 'kv-chunk-modules',
    apply: 'build',
    generateBundle(_, bundle) {
      const chunks: Record<string, string[]> = {};
      for (const item of Object.values(bundle)) {
        if (item.type !== 'chunk') continue;
        chunks[item.fileName] = Object.keys(item.modules).map((id) => id.replace(/^.*\/node_modules\//, 'node_modules/'));
      }
      this.emitFile({ type: 'asset', fileName: '.vite/chunk-modules.json', source: JSON.stringify(chunks, null, 1) });
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), chunkModules()],
  base: '/',
  build: {
    outDir: distDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
    manifest: true,
    // Later pages bring large libraries (maths, diagrams, Word documents); they are
    // imported dynamically so that they land in their own chunks, never in the main one.
    chunkSizeWarningLimit: 800,
  },
  test: {
    // One Chromium and one harness at a time keep the run light on two cores.
    fileParallelism: false,
    projects: [
      {
        extends: true,
        test: { name: 'unit', include: ['tests/unit/**/*.test.{ts,tsx}'], environment: 'happy-dom' },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          include: ['tests/browser/**/*.test.ts'],
          environment: 'node',
          testTimeout: 30000,
          hookTimeout: 60000,
          // A state under load on a 2-core machine may take seconds to arrive.
          expect: { poll: { timeout: 10000 } },
        },
      },
    ],
  },
});

import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';

const distDir = fileURLToPath(new URL('../dist', import.meta.url));

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: '/',
  build: {
    outDir: distDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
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

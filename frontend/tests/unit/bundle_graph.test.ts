// The built page (dist/, made by scripts/build-frontend) loads the heavy libraries only lazily.
import { existsSync, readdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
// @ts-expect-error: a plain script shared with bench/bundle_size.mjs
import { eagerChunks, heavyChunks, heavyInEagerChunks, readGraph } from '../../bench/bundle_graph.mjs';

const dist = resolve(__dirname, '../../../dist');

describe('the built bundle', () => {
  it('has no maths, diagram or Word module in the entry chunk or its static imports', () => {
    expect(existsSync(resolve(dist, '.vite/manifest.json')), 'build the frontend first (scripts/build-frontend)').toBe(true);
    const graph = readGraph(dist);
    expect(eagerChunks(graph.manifest).length).toBeGreaterThan(0);
    expect(heavyInEagerChunks(graph)).toEqual([]);
  });

  it('finds a heavy module placed in an eager chunk', () => {
    // The check itself, on a graph where the entry statically imports a chunk holding katex.
    const manifest = {
      'index.html': { file: 'assets/index.js', isEntry: true, imports: ['_shared.js'], dynamicImports: ['lazy.tsx'] },
      '_shared.js': { file: 'assets/shared.js' },
      'lazy.tsx': { file: 'assets/lazy.js', assets: ['assets/KaTeX_Main-Regular.woff2'] },
    };
    const modules = {
      'assets/index.js': ['src/main.tsx', 'node_modules/mermaid/dist/mermaid.min.js?url'],
      'assets/shared.js': ['node_modules/katex/dist/katex.mjs'],
      'assets/lazy.js': ['node_modules/rehype-katex/lib/index.js'],
    };
    expect(heavyInEagerChunks({ manifest, modules })).toEqual([
      ['assets/index.js', 'node_modules/mermaid/dist/mermaid.min.js?url'],
      ['assets/shared.js', 'node_modules/katex/dist/katex.mjs'],
    ]);
    expect(heavyChunks({ modules })['TeX maths']).toEqual(['assets/shared.js', 'assets/lazy.js']);
  });

  it('ships the diagram script as a plain asset, never as a chunk of the page', () => {
    const { modules } = readGraph(dist);
    const scripts = readdirSync(resolve(dist, 'assets')).filter((f) => f.startsWith('mermaid.min'));
    for (const f of scripts) expect(modules[`assets/${f}`]).toBeUndefined();
    // Diagram code reaches the page only as the frame script's URL.
    for (const ids of Object.values(modules) as string[][]) {
      for (const id of ids) if (/node_modules\/mermaid\//.test(id)) expect(id).toMatch(/mermaid\.min\.js\?url$/);
    }
  });
});

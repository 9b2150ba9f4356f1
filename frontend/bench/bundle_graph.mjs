// Reads the build's module graph: Vite's manifest (which chunk imports which, statically or
// lazily) and the per-chunk module lists the build writes beside it.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

/** Packages that must only ever arrive in lazily loaded chunks. */
export const HEAVY_PACKAGES = {
  'TeX maths': ['katex', 'rehype-katex', 'remark-math', 'micromark-extension-math', 'mdast-util-math'],
  diagrams: ['mermaid', '@mermaid-js/parser'],
  'Word documents': ['docx'],
};

const packageOf = (id) => /(?:^|\/)node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(id)?.[1] ?? null;

export function readGraph(dist) {
  const manifest = JSON.parse(readFileSync(join(dist, '.vite/manifest.json'), 'utf8'));
  const modules = JSON.parse(readFileSync(join(dist, '.vite/chunk-modules.json'), 'utf8'));
  return { manifest, modules };
}

/** The entry chunk and every chunk it reaches through static imports (manifest keys). */
export function eagerChunks(manifest) {
  const entry = Object.keys(manifest).find((k) => manifest[k].isEntry);
  if (!entry) throw new Error('the manifest names no entry chunk');
  const seen = new Set();
  const walk = (key) => {
    if (seen.has(key)) return;
    seen.add(key);
    for (const next of manifest[key]?.imports ?? []) walk(next);
  };
  walk(entry);
  return [...seen];
}

/** Every heavy module (and KaTeX font) loaded with the page itself: [chunk file, module id]. */
export function heavyInEagerChunks({ manifest, modules }) {
  const heavy = new Set(Object.values(HEAVY_PACKAGES).flat());
  const found = [];
  for (const key of eagerChunks(manifest)) {
    const chunk = manifest[key];
    const ids = modules[chunk.file];
    if (!ids) throw new Error(`no module list for ${chunk.file}`);
    for (const id of ids) if (heavy.has(packageOf(id))) found.push([chunk.file, id]);
    for (const asset of chunk.assets ?? []) if (/KaTeX_/.test(asset)) found.push([chunk.file, asset]);
  }
  return found;
}

/** Which chunks hold modules of each heavy group (for the printed report). */
export function heavyChunks({ modules }) {
  const out = {};
  for (const [group, packages] of Object.entries(HEAVY_PACKAGES)) {
    out[group] = Object.entries(modules)
      .filter(([, ids]) => ids.some((id) => packages.includes(packageOf(id))))
      .map(([file]) => file);
  }
  return out;
}

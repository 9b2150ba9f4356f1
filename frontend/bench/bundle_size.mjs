// Prints the size of the built page: the main chunk raw, gzip and brotli, every other chunk,
// and whether the large libraries of later pages (maths, diagrams, Word documents) stayed
// out of the main chunk. Run after scripts/build-frontend:  node bench/bundle_size.mjs
import { readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { brotliCompressSync, gzipSync, constants } from 'node:zlib';
import { HEAVY_PACKAGES, heavyChunks, heavyInEagerChunks, readGraph } from './bundle_graph.mjs';

const dist = resolve(import.meta.dirname, '../../dist');
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const main = /<script type="module"[^>]*src="\/assets\/([^"]+)"/.exec(html)?.[1];
if (!main) throw new Error('no main script in dist/index.html');

const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
function sizes(file) {
  const bytes = readFileSync(join(dist, 'assets', file));
  return {
    raw: bytes.length,
    gzip: gzipSync(bytes, { level: 9 }).length,
    brotli: brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
  };
}

const rows = readdirSync(join(dist, 'assets'))
  .filter((f) => f.endsWith('.js') || f.endsWith('.css'))
  .map((f) => ({ file: f, main: f === main, ...sizes(f) }))
  .sort((a, b) => Number(b.main) - Number(a.main) || b.raw - a.raw);

console.log('chunk'.padEnd(36), 'raw'.padStart(12), 'gzip'.padStart(12), 'brotli'.padStart(12));
for (const r of rows) {
  console.log(`${r.main ? '* ' : '  '}${r.file}`.padEnd(36), kb(r.raw).padStart(12), kb(r.gzip).padStart(12), kb(r.brotli).padStart(12));
}
const m = rows.find((r) => r.main);
const total = rows.reduce((s, r) => s + r.raw, 0);
console.log(`main chunk: ${kb(m.raw)} raw, ${kb(m.gzip)} gzip, ${kb(m.brotli)} brotli; ${rows.length} files, ${kb(total)} raw in all`);

// Decided on the module graph, not on words in the code (translations name the libraries too).
const graph = readGraph(dist);
const eager = new Set(heavyInEagerChunks(graph).map(([, id]) => id));
for (const [group, files] of Object.entries(heavyChunks(graph))) {
  const inPage = [...eager].some((id) => HEAVY_PACKAGES[group].some((p) => id.includes(`node_modules/${p}/`)));
  console.log(`${group}: ${inPage ? 'LOADED WITH THE PAGE' : files.length ? `lazy, in ${files.join(', ')}` : 'not in the bundle'}`);
}

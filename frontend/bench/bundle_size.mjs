// Prints the size of the built page: the main chunk raw, gzip and brotli, every other chunk,
// and whether the large libraries of later pages (maths, diagrams, Word documents) stayed
// out of the main chunk. Run after scripts/build-frontend:  node bench/bundle_size.mjs
import { readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { brotliCompressSync, gzipSync, constants } from 'node:zlib';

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

const mainText = readFileSync(join(dist, 'assets', main), 'utf8');
const heavy = { 'TeX maths (katex)': /katex/i, 'diagrams (mermaid)': /mermaid/i, 'Word documents (docx)': /officedocument|wordprocessingml/i };
for (const [name, marker] of Object.entries(heavy)) {
  console.log(`${name}: ${marker.test(mainText) ? 'IN THE MAIN CHUNK' : 'not in the main chunk'}`);
}

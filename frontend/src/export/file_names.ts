// File names for exports. The Windows rules stay (the files travel); on top of them a name
// must fit Linux's 255 bytes, so it is cut at a code-point boundary to leave room for a
// " (n)" number and the extension.
import type { ExportFormat } from './formats';

/** The record's name without folder and extension, "." and the format's extension appended. */
export function baseFileName(fileName: string, fallback: string, format: ExportFormat): string {
  return `${baseStem(fileName, fallback)}.${format}`;
}

function baseStem(fileName: string, fallback: string): string {
  let name = fileName.trim();
  if (name === '') name = fallback;
  const slash = Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
  name = name.slice(slash + 1);
  const dot = name.lastIndexOf('.');
  if (dot > 0) name = name.slice(0, dot);
  return name === '' ? fallback : name;
}

// The nine characters Windows refuses, and the C0 controls.
const UNSAFE = /[<>:"/\\|?*\u0000-\u001f]/g;
const RESERVED = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\.|$)/i;

/** Bytes a name may take on Linux. */
export const NAME_MAX_BYTES = 255;
// Room kept for " (n)": a batch needs far fewer than 10^6 numbered copies.
const NUMBER_ROOM = ' (999999)'.length;

const utf8Length = (s: string) => new TextEncoder().encode(s).length;

/** Cuts `text` at a code-point boundary so that it takes at most `maxBytes` bytes of UTF-8. */
export function cutToBytes(text: string, maxBytes: number): string {
  let bytes = 0;
  let out = '';
  for (const ch of text) {
    const n = utf8Length(ch);
    if (bytes + n > maxBytes) break;
    bytes += n;
    out += ch;
  }
  return out;
}

function stripTrailing(name: string): string {
  return name.replace(/[. ]+$/, '');
}

/** The safe stem of a record's name (no extension). */
export function safeStem(fileName: string, fallback: string, format: ExportFormat): string {
  let name = stripTrailing(baseStem(fileName, fallback).replace(UNSAFE, '_'));
  if (name === '') name = stripTrailing(fallback.replace(UNSAFE, '_'));
  if (RESERVED.test(name)) name = `_${name}`;
  const room = NAME_MAX_BYTES - NUMBER_ROOM - utf8Length(`.${format}`);
  if (utf8Length(name) > room) {
    name = stripTrailing(cutToBytes(name, room));
    if (name === '') name = '_';
  }
  return name;
}

/** The n-th candidate name: "stem.ext", then "stem (2).ext", "stem (3).ext", … */
export function numberedName(stem: string, format: ExportFormat, n: number): string {
  return n <= 1 ? `${stem}.${format}` : `${stem} (${n}).${format}`;
}

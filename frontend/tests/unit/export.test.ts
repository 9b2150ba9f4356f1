import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { baseFileName, NAME_MAX_BYTES, numberedName, safeStem } from '../../src/export/file_names';
import { exportBytes, srtBytes, srtTime, txtBytes } from '../../src/export/formats';
import type { TranscriptSegment } from '../../src/transcript/types';

const goldenDir = join(__dirname, 'export_golden');
const fixtures = JSON.parse(readFileSync(join(goldenDir, 'fixtures.json'), 'utf8')) as Record<string, TranscriptSegment[]>;
// KV_WRITE_GOLDENS=1 npx vitest run tests/unit/export.test.ts rewrites the Word golden.
const writeGoldens = process.env.KV_WRITE_GOLDENS === '1';
// Debian's interpreter, which has python3-docx (another python3 may come first on PATH).
const DEBIAN_PYTHON = '/usr/bin/python3';

function golden(name: string): Uint8Array | null {
  const p = join(goldenDir, name);
  return existsSync(p) ? new Uint8Array(readFileSync(p)) : null;
}

/** A strict SubRip reading: after the byte-order mark, blocks of an index line (1, 2, 3 …), a
 * timing line, one or more text lines that are not empty (nor only white space) and one empty
 * line, every line ended by CR LF. Answers each cue's text lines. */
function strictSubRip(bytes: Uint8Array): string[][] {
  const text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  expect(text.startsWith('\uFEFF')).toBe(true);
  const lines = text.slice(1).split('\r\n');
  expect(lines.pop()).toBe('');
  expect(lines.filter((l) => /[\r\n]/.test(l))).toEqual([]);
  const cues: string[][] = [];
  let at = 0;
  while (at < lines.length) {
    expect(lines[at++]).toBe(String(cues.length + 1));
    expect(lines[at++]).toMatch(/^\d{2,}:\d{2}:\d{2},\d{3} --> \d{2,}:\d{2}:\d{2},\d{3}$/);
    const body: string[] = [];
    while (at < lines.length && lines[at].trim() !== '') body.push(lines[at++]);
    expect(body.length).toBeGreaterThan(0);
    expect(lines[at++]).toBe('');
    cues.push(body);
  }
  return cues;
}

describe('SRT and TXT bytes equal their goldens', () => {
  it.each(Object.keys(fixtures))('%s', (name) => {
    expect(srtBytes(fixtures[name])).toEqual(golden(`${name}.srt`));
    const txt = golden(`${name}.txt`);
    if (txt !== null || name === 'blank') expect(txtBytes(fixtures[name])).toEqual(txt);
  });

  it.each(Object.keys(fixtures).filter((name) => name !== 'blank'))('%s reads strictly as SubRip, one cue per segment with text', (name) => {
    const cues = strictSubRip(srtBytes(fixtures[name])!);
    expect(cues.length).toBe(fixtures[name].filter((s) => s.text.replace(/[\0\uFFFE]/g, '').trim() !== '').length);
  });

  // After a NUL ffmpeg reads no cue of the file at all, and it drops a whole cue holding U+FFFE
  // (exit status 0 either way); the other control characters and noncharacters, C1 and the
  // byte-order mark it reads as they are.
  it.each([
    ['control_characters', [['ab\u0001c\u001fd\u007fe\tf'], ['x', 'y'], ['z'], ['\u0001']]],
    ['noncharacters', [['ab'], ['x', 'y'], ['z'], ['c\uFFFFd\uFDD0e\u{1FFFE}f\u{10FFFF}g'], ['h\u0080i\u009Fj\uFEFFk'], ['m']]],
  ])('ffmpeg reads every cue of segments holding %s: NUL and U+FFFE are left out, the others stay', (name, expected) => {
    const dir = mkdtempSync(join(tmpdir(), 'kv-srt-'));
    try {
      const file = join(dir, 'x.srt');
      const bytes = srtBytes(fixtures[name])!;
      expect(bytes.includes(0)).toBe(false);
      expect(new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes).slice(1)).not.toContain('\uFFFE');
      writeFileSync(file, bytes);
      const read = execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-i', file, '-f', 'srt', 'pipe:1'], { encoding: 'utf8' });
      const cues = read
        .split('\n\n')
        .filter((block) => block !== '')
        .map((block) => block.split('\n').slice(2).map((line) => line.replace(/\r$/, '')));
      expect(cues).toEqual(expected);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('a blank line inside a segment is left out of its cue, which goes on to its last line', () => {
    expect(strictSubRip(srtBytes(fixtures.blank_lines)!)).toEqual([
      ['First line', 'after a blank line'],
      ['a', 'b', 'c'],
      ['x ', ' y'],
      ['last'],
    ]);
  });

  it('the example: byte-order mark, two cues, CR LF line break, CR LF CR LF at the end', () => {
    const text = new TextDecoder('utf-8', { ignoreBOM: true }).decode(srtBytes(fixtures.example)!);
    expect(text).toBe('\uFEFF1\r\n00:00:00,000 --> 00:00:01,500\r\nHello\r\n\r\n2\r\n00:00:03,000 --> 01:02:03,004\r\nBye\r\nnow\r\n\r\n');
  });

  it('the text export joins what the paragraph builder joins, with one final CR LF', () => {
    const text = new TextDecoder('utf-8', { ignoreBOM: true }).decode(txtBytes(fixtures.example)!);
    expect(text).toBe('\uFEFFHello Bye\r\nnow\r\n');
  });

  it.each([
    [3_723_004, '01:02:03,004'],
    [360_000_000, '100:00:00,000'],
    [-20, '00:00:00,000'],
    [999.9, '00:00:00,999'],
  ])('%d ms is %s', (ms, text) => {
    expect(srtTime(ms)).toBe(text);
  });

  it('all-blank segments have no content in any format', async () => {
    for (const f of ['srt', 'txt', 'docx'] as const) expect(await exportBytes(fixtures.blank, f)).toBeNull();
  });
});

describe('Word bytes', () => {
  afterEach(() => vi.useRealTimers());

  async function docxAt(segments: TranscriptSegment[]): Promise<Uint8Array> {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-01-02T03:04:05Z'));
    try {
      return (await exportBytes(segments, 'docx'))!;
    } finally {
      vi.useRealTimers();
    }
  }

  it('with the clock fixed, equal their golden', async () => {
    const bytes = await docxAt([...fixtures.chinese, ...fixtures.line_ends.map((s) => ({ ...s, id: s.id + 10, start_ms: s.start_ms + 20000, end_ms: s.end_ms + 20000 }))]);
    if (writeGoldens) writeFileSync(join(goldenDir, 'mixed.docx'), bytes);
    expect(bytes).toEqual(golden('mixed.docx'));
    expect(await docxAt(fixtures.chinese.concat())).toEqual(await docxAt(fixtures.chinese.concat()));
  });

  it('read independently: no author, A4, margins, 12 pt, 8 pt after, 1.5 lines, one paragraph per paragraph, a run per line, Word tabs', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'kv-docx-'));
    try {
      const file = join(dir, 'x.docx');
      // Tabs, and words the Word library would read as page-number fields among its runs' parts.
      const tabbed: TranscriptSegment = { id: 20, start_ms: 40000, end_ms: 41000, speaker: null, speaker_name: null, text: 'tab\there\nCURRENT\t\tSECTION' };
      writeFileSync(file, await docxAt(fixtures.line_ends.concat(fixtures.two_paragraphs.map((s) => ({ ...s, id: s.id + 5, start_ms: s.start_ms + 20000, end_ms: s.end_ms + 20000 })), [tabbed])));
      const read = JSON.parse(execFileSync(DEBIAN_PYTHON, [join(goldenDir, 'check_docx.py'), file], { encoding: 'utf8' }));
      expect(read).toEqual({
        author: '',
        last_modified_by: '',
        sections: 1,
        page: [11906, 16838],
        margins: [1440, 1440, 1440, 1440],
        header_footer: [708, 708],
        size_half_points: 24,
        spacing_after: 160,
        line: 360,
        line_rule: 'auto',
        paragraphs: [
          [
            { text: 'a', breaks: 0, tabs: 0, break_first: false },
            { text: 'b', breaks: 1, tabs: 0, break_first: true },
            { text: 'c', breaks: 1, tabs: 0, break_first: true },
            { text: 'd', breaks: 1, tabs: 0, break_first: true },
          ],
          [
            { text: 'e', breaks: 0, tabs: 0, break_first: false },
            { text: '', breaks: 1, tabs: 0, break_first: true },
            { text: 'f', breaks: 1, tabs: 0, break_first: true },
          ],
          [{ text: 'First paragraph.', breaks: 0, tabs: 0, break_first: false }],
          [{ text: 'Second one', breaks: 0, tabs: 0, break_first: false }],
          [
            { text: 'tab\there', breaks: 0, tabs: 1, break_first: false },
            { text: 'CURRENT\t\tSECTION', breaks: 1, tabs: 2, break_first: true },
          ],
        ],
      });
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('characters XML 1.0 forbids', () => {
  // An edit stores a segment's text as it is given, NUL and other C0 controls included.
  const controls: TranscriptSegment = { id: 1, start_ms: 0, end_ms: 1000, speaker: null, speaker_name: null, text: 'nul\u0000one\u0001unit\u001fsep\ttab\nnext \uFFFF end' };

  it('are left out of a Word file, which a strict XML parser and python-docx then read; tabs and line breaks stay', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'kv-docx-'));
    try {
      const file = join(dir, 'x.docx');
      writeFileSync(file, (await exportBytes([controls], 'docx'))!);
      // Expat refuses any character XML 1.0 forbids.
      const strict = 'import sys, zipfile, xml.dom.minidom\nz = zipfile.ZipFile(sys.argv[1])\nfor n in z.namelist():\n    if n.endswith(".xml") or n.endswith(".rels"): xml.dom.minidom.parseString(z.read(n))\nprint("ok")';
      expect(execFileSync(DEBIAN_PYTHON, ['-c', strict, file], { encoding: 'utf8' }).trim()).toBe('ok');
      const read = JSON.parse(execFileSync(DEBIAN_PYTHON, [join(goldenDir, 'check_docx.py'), file], { encoding: 'utf8' }));
      expect(read.paragraphs).toEqual([
        [
          { text: 'nuloneunitsep\ttab', breaks: 0, tabs: 1, break_first: false },
          { text: 'next  end', breaks: 1, tabs: 0, break_first: true },
        ],
      ]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('stay in a text file, plain UTF-8 text as the MCP server saves it', () => {
    const decode = (b: Uint8Array | null) => new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(b!);
    expect(decode(txtBytes([controls]))).toBe('\uFEFFnul\u0000one\u0001unit\u001fsep\ttab\r\nnext \uFFFF end\r\n');
  });
});

describe('file names', () => {
  const FALLBACK = 'Transcription result';
  it.each([
    ['meeting.mp3', 'txt', 'meeting.txt'],
    ['.hidden', 'txt', '.hidden.txt'],
    ['  ', 'srt', 'Transcription result.srt'],
    ['a/b\\c.mp3', 'docx', 'c.docx'],
    ['dir/', 'txt', 'Transcription result.txt'],
  ] as const)('base name of %j as %s is %j', (name, format, expected) => {
    expect(baseFileName(name, FALLBACK, format)).toBe(expected);
  });

  it.each([
    ['会议:第一次?.mp3', '会议_第一次_'],
    ['con.wav', '_con'],
    ['COM1.txt.mp3', '_COM1.txt'],
    ['LPT9', '_LPT9'],
    ['COM10.wav', 'COM10'],
    ['...', FALLBACK],
    ['.hidden', '.hidden'],
    ['a/b\\c.mp3', 'c'],
    ['name. . .wav', 'name'],
    ['tab\there\u0001.wav', 'tab_here_'],
    ['<>:"|?*.wav', '_______'],
  ])('safe name of %j is %j', (name, expected) => {
    expect(safeStem(name, FALLBACK, 'txt')).toBe(expected);
  });

  it('a long Chinese title is cut at a code point so that the numbered name fits 255 bytes', () => {
    const stem = safeStem('会'.repeat(255) + '.mp3', FALLBACK, 'docx');
    const name = numberedName(stem, 'docx', 12);
    expect(name.endsWith(' (12).docx')).toBe(true);
    expect(new TextEncoder().encode(name).length).toBeLessThanOrEqual(NAME_MAX_BYTES);
    expect(stem).toMatch(/^会+$/);
    expect([...stem].length).toBeGreaterThan(70);
  });

  it.each([
    [1, 'a.txt'],
    [2, 'a (2).txt'],
    [3, 'a (3).txt'],
  ])('candidate %d is %s', (n, expected) => {
    expect(numberedName('a', 'txt', n)).toBe(expected);
  });
});

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { logExportFileName } from '../../src/components/ContactDialog';
import { breakGapMs, buildParagraphs, endsSentence, textWeight } from '../../src/transcript/paragraphs';
import { speakerColorMap, SPEAKER_COLOR_TOKENS } from '../../src/transcript/speakers';
import { completionTimeFull, completionTimeShort, durationText, timeLabel } from '../../src/transcript/time_format';
import { seg } from './transcript_fixtures';
import { translationsIn, useMock } from './setup';

const texts = (ps: { text: string }[]) => ps.map((p) => p.text);

describe('paragraph builder', () => {
  it.each([
    ['a pause under the break gap joins', [seg('Hello.', 0, 1000), seg('World', 1200, 2000)], ['Hello. World']],
    ['a pause over 5 s splits', [seg('Hello.', 0, 1000), seg('World', 7000, 8000)], ['Hello.', 'World']],
    ['Chinese joins without a separator', [seg('你好。', 0, 1000), seg('再见', 1400, 2000)], ['你好。再见']],
    ['Chinese at the break gap stays apart', [seg('你好。', 0, 1000), seg('再见', 5900, 6500)], ['你好。', '再见']],
    ['Korean joins with a space', [seg('안녕하세요', 0, 1000), seg('반갑습니다', 1100, 2000)], ['안녕하세요 반갑습니다']],
    ['a closing quote after the stop ends a sentence', [seg('x'.repeat(300) + ' end."', 0, 1000), seg('next', 1000, 2000)],
      ['x'.repeat(300) + ' end."', 'next']],
    ['blank segments are skipped', [seg('a', 0, 100), seg('   ', 100, 200), seg('b', 200, 300)], ['a b']],
    ['texts are appended untrimmed', [seg('a ', 0, 100), seg(' b', 100, 200)], ['a  b']],
    // The sentence end is read across segments when the last one holds only closing marks.
    ['a closing quote on its own after a stop ends the sentence',
      [seg('你好。', 0, 1000), seg('」', 1000, 1100), seg('next', 6050, 6500)], ['你好。」', 'next']],
    ['a closing quote on its own after no stop does not',
      [seg('你好', 0, 1000), seg('」', 1000, 1100), seg('next', 6050, 6500)], ['你好」next']],
  ])('%s', (_, segments, expected) => {
    expect(texts(buildParagraphs(segments))).toEqual(expected);
  });

  it('a paragraph of weight 160 ending a sentence closes even with no pause', () => {
    const long = '字'.repeat(159) + '。';
    expect(texts(buildParagraphs([seg(long, 0, 1000), seg('再', 1000, 1100)]))).toEqual([long, '再']);
  });

  it('never grows past weight 300', () => {
    const ps = buildParagraphs([seg('字'.repeat(200), 0, 100), seg('字'.repeat(100), 100, 200), seg('字', 200, 300)]);
    expect(ps.map((p) => textWeight(p.text))).toEqual([300, 1]);
  });

  it('speaker, name and renamed segments never share a paragraph', () => {
    const ps = buildParagraphs([
      seg('a', 0, 100, { speaker: 1 }),
      seg('b', 100, 200, { speaker: 1, speaker_name: 'Ann' }),
      seg('c', 200, 300, { speaker: 2 }),
      seg('d', 300, 400, { speaker: 2 }),
    ]);
    expect(ps.map((p) => [p.text, p.speaker, p.speaker_name])).toEqual([
      ['a', 1, null],
      ['b', 1, 'Ann'],
      ['c d', 2, null],
    ]);
  });

  it.each([
    ['with separators', ['hello', 'world', 'again'], 'hello world again', [0, 6, 12]],
    ['without separators', ['你好。', '再见', '朋友'], '你好。再见朋友', [0, 3, 5]],
    ['astral characters count two units', ['𠀀a', 'b'], '𠀀a b', [0, 4]],
  ])('segmentStarts %s', (_, parts, text, starts) => {
    const [p] = buildParagraphs(parts.map((t, i) => seg(t, i * 100, i * 100 + 50)));
    expect(p.text).toBe(text);
    expect(p.segmentStarts).toEqual(starts);
    expect(p.sourceSegmentIds).toHaveLength(parts.length);
  });

  it('the 300 cap counts code points, not UTF-16 units', () => {
    // 150 astral ideographs weigh 150 though they take 300 units.
    const astral = '𠀀'.repeat(150);
    expect(textWeight(astral)).toBe(150);
    // Lone surrogates weigh as other code points do.
    expect(textWeight('\ud840a\udc00')).toBe(1.5);
    expect(buildParagraphs([seg(astral, 0, 100), seg(astral, 100, 200)])).toHaveLength(1);
  });

  it.each([
    [3, 4900],
    [75, 2500],
    [145, 300],
    [150, 0],
  ])('break gap at weight %d is %d ms', (w, gap) => {
    expect(breakGapMs(w)).toBe(gap);
  });

  it.each([
    ['end.', true], ['end。  ', true], ['end?)', true], ['end!」', true], ["end.'", true], ['end.»', true],
    ['end', false], ['end,', false], ['3.5 kg', false], ['"', false], ['', false], ['.\n\u3000', true],
  ])('%j ends a sentence: %s', (text, expected) => {
    expect(endsSentence(text)).toBe(expected);
  });
});

describe('speaker colours and time labels', () => {
  beforeAll(async () => {
    useMock();
    await translationsIn('en');
  });

  it('nine labels wrap to the first colour; blank segments take none', () => {
    const segments = [seg('  ', 0, 1, { speaker: 9 }), ...Array.from({ length: 9 }, (_, i) => seg('x', i, i + 1, { speaker: i + 1 }))];
    const map = speakerColorMap(segments);
    expect([...map.keys()]).toEqual(Array.from({ length: 9 }, (_, i) => `Speaker ${i + 1}`));
    expect(map.get('Speaker 1')).toBe(SPEAKER_COLOR_TOKENS[0]);
    expect(map.get('Speaker 8')).toBe(SPEAKER_COLOR_TOKENS[7]);
    expect(map.get('Speaker 9')).toBe(SPEAKER_COLOR_TOKENS[0]);
    expect(speakerColorMap([seg('x', 0, 1, { speaker: 1, speaker_name: 'Ann' })]).get('Ann')).toBe(SPEAKER_COLOR_TOKENS[0]);
  });

  it.each([
    [0, 3_600_000, '00:00:00'],
    [309_000, 600_000, '05:09'],
    [3_909_000, 3_909_000, '01:05:09'],
    [3_599_999, 3_599_999, '59:59'],
  ])('%d ms in a transcript ending at %d reads %s', (ms, last, text) => {
    expect(timeLabel(ms, last)).toBe(text);
  });

  it.each([
    [null, '--:--'],
    [0, '--:--'],
    [-5, '--:--'],
    [61_500, '01:01'],
    [4_500_000, '75:00'],
  ])('duration of %s reads %s', (end, text) => {
    expect(durationText(end)).toBe(text);
  });
});

describe('completion times and the log file name under a fixed time zone', () => {
  const zone = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = 'Asia/Shanghai';
  });
  afterAll(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });
  const at = Date.UTC(2026, 0, 2, 3, 4);

  it.each([
    ['en', '01/02, 11:04 AM', '01/02/2026, 11:04 AM'],
    ['zh-Hans', '01/02 11:04', '2026/01/02 11:04'],
  ])('%s', (locale, short, full) => {
    expect(completionTimeShort(at, locale)).toBe(short);
    expect(completionTimeFull(at, locale)).toBe(full);
  });

  it('logs are exported as kestrovale-logs-YYYYMMDD-HHMM.txt in local time', () => {
    expect(logExportFileName(new Date(Date.UTC(2026, 11, 31, 16, 5)))).toBe('kestrovale-logs-20270101-0005.txt');
  });
});

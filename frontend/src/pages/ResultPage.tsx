import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate, useParams } from 'react-router';
import { AiDocuments } from '../ai/AiDocuments';
import { Button } from '../components/Button';
import { ExportMenu } from '../export/ExportMenu';
import type { ExportFormat } from '../export/formats';
import { exportTranscript, trackEvent } from '../export/single_export';
import { copyText } from '../result/copy_text';
import { EditableParagraph } from '../result/EditableParagraph';
import { FindPanel } from '../result/FindPanel';
import { useFindHighlight } from '../result/find_highlight';
import { revealInList, stopGlide } from '../result/list_scroll';
import { currentIndex, PlayerBar, usePlayer } from '../result/player';
import { SpeakerPopover } from '../result/SpeakerPopover';
import { errorText, invokeCommand } from '../services/command';
import { writeClipboardText } from '../services/platform';
import { toast } from '../services/toast';
import { rangesToSegmentEdits, textChange, type ParagraphRange, type SegmentEdit } from '../transcript/edits';
import { countOccurrences, findMatches, foldCase, matchAfter, type FindMatch } from '../transcript/find';
import { buildParagraphs, type TranscriptParagraph } from '../transcript/paragraphs';
import { speakerColor, speakerColorMap, speakerLabel, speakerLabeller } from '../transcript/speakers';
import { timeLabel } from '../transcript/time_format';
import type { HistoryRecord, TranscriptionResult } from '../transcript/types';

const HINT_MODEL = 'sensevoice-small';
const HINT_MAX_RECORDS = 3;

/** Close goes back to where the page was opened from: "/" or "/history", else "/history". */
export function closeTarget(from: unknown): string {
  return from === '/' || from === '/history' ? from : '/history';
}

/** Sets the new texts on the edited segments. */
export function applyEdits(result: TranscriptionResult, edits: readonly SegmentEdit[]): TranscriptionResult {
  const next = new Map(edits.map((e) => [e.id, e.text]));
  return { ...result, segments: result.segments.map((s) => (next.has(s.id) ? { ...s, text: next.get(s.id)! } : s)) };
}

function useModelHint(): [boolean, () => void] {
  const [show, setShow] = useState(false);
  useEffect(() => {
    let alive = true;
    Promise.all([
      invokeCommand<{ default_asr_model_id: string }>('check_default_model'),
      invokeCommand<HistoryRecord[]>('list_history'),
    ])
      .then(([check, history]) => {
        if (alive) setShow(check.default_asr_model_id === HINT_MODEL && history.length <= HINT_MAX_RECORDS);
      })
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);
  return [show, () => setShow(false)];
}

interface RowProps {
  playTitle: string;
  index: number;
  paragraph: TranscriptParagraph;
  label: string;
  showLabel: boolean;
  continues: boolean;
  color: string | undefined;
  timeText: string;
  current: boolean;
  /** The current find match in this paragraph's text, or -1. */
  matchStart: number;
  matchEnd: number;
  onSave(index: number, text: string): Promise<void>;
  onPlay(index: number): void;
  onSpeaker(index: number, el: HTMLElement): void;
}

// Every paragraph is in the DOM (find, selection and following need them); rows take no
// translation subscription of their own.
const ParagraphRow = memo(function ParagraphRow(r: RowProps) {
  const p = r.paragraph;
  return (
    <div
      data-testid="paragraph"
      data-row={r.index}
      data-current={r.current ? '' : undefined}
      className={`relative rounded-md px-3 py-1 ${r.continues ? 'mt-0' : 'mt-3'} ${
        r.current ? 'bg-tk-blue/10 before:absolute before:inset-y-1 before:left-0 before:w-1 before:rounded before:bg-tk-blue' : ''
      }`}
    >
      <div className="flex items-center gap-2 text-xs">
        {r.showLabel && (
          <button type="button" data-testid="speaker-label" className="font-semibold" style={{ color: r.color }}
            onClick={(e) => r.onSpeaker(r.index, e.currentTarget)}>
            {r.label}
          </button>
        )}
        <button type="button" className="tabular-nums text-tk-muted hover:text-tk-primary" title={r.playTitle}
          onClick={() => r.onPlay(r.index)}>
          {r.timeText}
        </button>
      </div>
      <EditableParagraph index={r.index} text={p.text} matchStart={r.matchStart} matchEnd={r.matchEnd} onSave={r.onSave}
        className="text-sm leading-7" />
    </div>
  );
});

interface RowLook {
  label: string;
  showLabel: boolean;
  continues: boolean;
  color: string | undefined;
  timeText: string;
}

interface ListProps {
  paragraphs: readonly TranscriptParagraph[];
  looks: readonly RowLook[];
  current: number;
  /** The current find match, when find is open and has one. */
  match: FindMatch | null;
  playTitle: string;
  onSave(index: number, text: string): Promise<void>;
  onPlay(index: number): void;
  onSpeaker(index: number, el: HTMLElement): void;
}

// Rows come in groups of ROWS_PER_GROUP; a group off screen skips style, layout and paint until
// it comes near (content-visibility). One group per 16 rows costs far less than the same on every
// row, which each carry the engine's visibility tracking.
const ROWS_PER_GROUP = 16;
// A row's height before it is first laid out.
const ROW_HEIGHT = '5rem';

// Memoised as a whole: a playback tick that stays in the same paragraph renders the page around
// the list without visiting its rows, and a find keystroke renders again only the rows that gain
// or lose the current match.
const ParagraphList = memo(function ParagraphList({ paragraphs, looks, current, match, playTitle, onSave, onPlay, onSpeaker }: ListProps) {
  const row = (look: RowLook, i: number) => (
    <ParagraphRow
      key={i}
      playTitle={playTitle}
      index={i}
      paragraph={paragraphs[i]}
      label={look.label}
      showLabel={look.showLabel}
      continues={look.continues}
      color={look.color}
      timeText={look.timeText}
      current={i === current}
      matchStart={match?.groupIndex === i ? match.start : -1}
      matchEnd={match?.groupIndex === i ? match.end : -1}
      onSave={onSave}
      onPlay={onPlay}
      onSpeaker={onSpeaker}
    />
  );
  const groups: ReactNode[] = [];
  for (let first = 0; first < looks.length; first += ROWS_PER_GROUP) {
    const end = Math.min(looks.length, first + ROWS_PER_GROUP);
    groups.push(
      <div key={first} className="[content-visibility:auto]" style={{ containIntrinsicSize: `auto calc(${end - first} * ${ROW_HEIGHT})` }}>
        {looks.slice(first, end).map((look, k) => row(look, first + k))}
      </div>,
    );
  }
  return groups;
});

export default function ResultPage() {
  const { taskId = '' } = useParams();
  const location = useLocation();
  const navigate = useNavigate();
  const { t } = useTranslation('transcription');
  const from = (location.state as { from?: unknown } | null)?.from;

  const [result, setResult] = useState<TranscriptionResult | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const loads = useRef(0);
  const resultRef = useRef<TranscriptionResult | null>(null);
  resultRef.current = result;

  const load = useCallback(() => {
    loads.current += 1;
    const n = loads.current;
    setResult(null);
    setLoadError(null);
    invokeCommand<TranscriptionResult>('get_transcription_result', { taskId })
      .then((r) => n === loads.current && setResult(r))
      .catch((e) => n === loads.current && setLoadError(errorText(e)));
  }, [taskId]);
  useEffect(() => {
    load();
    return () => {
      loads.current += 1; // answers for this task id are dropped once it changes
    };
  }, [load]);

  const [hint, hideHint] = useModelHint();
  const colors = useMemo(() => (result ? speakerColorMap(result.segments) : new Map<string, string>()), [result]);
  const close = () => navigate(closeTarget(from));

  if (!result) {
    return (
      <section className="flex h-full flex-col p-4" data-page="result">
        <div className="mb-3 flex items-center justify-between">
          <h1 className="text-base font-semibold">{t('result.title')}</h1>
          <Button variant="secondary" size="sm" onClick={close}>{t('result.close')}</Button>
        </div>
        {loadError !== null ? (
          <div className="flex items-center gap-3 rounded-md border border-tk-danger bg-tk-danger/10 p-3 text-sm text-tk-danger" data-testid="result-error">
            <span className="flex-1">{loadError}</span>
            <Button size="sm" onClick={load}>{t('result.retry')}</Button>
          </div>
        ) : (
          <p className="text-sm text-tk-muted" data-testid="result-loading">{t('result.loading')}</p>
        )}
      </section>
    );
  }
  return (
    <section className="relative flex h-full flex-col p-4" data-page="result">
      {hint && (
        <div className="mb-3 flex items-center gap-3 rounded-md bg-tk-blue/10 px-3 py-2 text-sm text-tk-blue" data-testid="model-hint">
          <span className="flex-1">{t('result.modelHint')}</span>
          <button type="button" className="font-medium underline" onClick={() => navigate('/settings/models')}>{t('result.switchModel')}</button>
          <button type="button" aria-label={t('result.hideHint')} title={t('result.hideHint')} onClick={hideHint}>✕</button>
        </div>
      )}
      <AiDocuments key={result.task_id} taskId={result.task_id} fileName={result.file_name} speakerColors={colors}>
        <TranscriptView key={result.task_id} result={result} colors={colors} setResult={setResult} resultRef={resultRef} onClose={close} />
      </AiDocuments>
    </section>
  );
}

interface ViewProps {
  result: TranscriptionResult;
  colors: ReadonlyMap<string, string>;
  setResult(r: TranscriptionResult): void;
  resultRef: { current: TranscriptionResult | null };
  onClose(): void;
}

function TranscriptView({ result, colors, setResult, resultRef, onClose }: ViewProps) {
  const { t } = useTranslation('transcription');
  const paragraphs = useMemo(() => buildParagraphs(result.segments), [result.segments]);
  const paragraphsRef = useRef(paragraphs);
  paragraphsRef.current = paragraphs;
  const lastEnd = paragraphs.length > 0 ? paragraphs[paragraphs.length - 1].end_ms : 0;
  const starts = useMemo(() => paragraphs.map((p) => p.start_ms), [paragraphs]);
  // What each row shows besides its text, worked out once per build (not per keystroke of find).
  const rowLooks = useMemo<RowLook[]>(() => {
    const labelOf = speakerLabeller();
    return paragraphs.map((p, i) => {
      const prev = paragraphs[i - 1];
      const sameSpeaker = prev !== undefined && prev.speaker === p.speaker && prev.speaker_name === p.speaker_name;
      const label = p.speaker !== null ? labelOf(p) : '';
      return {
        label,
        showLabel: p.speaker !== null && !sameSpeaker,
        continues: p.speaker !== null && sameSpeaker,
        color: p.speaker !== null ? speakerColor(colors.get(label)) : undefined,
        timeText: timeLabel(p.start_ms, lastEnd),
      };
    });
  }, [paragraphs, colors, lastEnd]);
  const list = useRef<HTMLDivElement>(null);

  // Player and following.
  const player = usePlayer(result.task_id, result.file_path);
  const [follow, setFollowState] = useState(true);
  // Whether following is on at this very moment. The state reaches the effects only with a later
  // commit: the effects of a commit made just before a press (a new playback position) may still
  // run after it, and must not start a glide then.
  const following = useRef(true);
  const setFollow = useCallback((on: boolean) => {
    following.current = on;
    setFollowState(on);
  }, []);
  // Following stops, and a glide toward the position still under way ends where it is, at once:
  // a list still moving under what the user just pressed or opened would scroll it away.
  const stopFollowing = useCallback(() => {
    if (list.current) stopGlide(list.current);
    setFollow(false);
  }, [setFollow]);
  const current = currentIndex(starts, player.position * 1000);
  useEffect(() => {
    if (!follow || !following.current || current < 0 || !list.current) return;
    const box = list.current;
    // When the position moves on, a glide in motion still ends where it was going.
    return revealInList(box, () => box.querySelector<HTMLElement>(`[data-row="${current}"]`), 'smooth');
  }, [follow, current]);
  useEffect(() => {
    const box = list.current;
    return () => {
      if (box) stopGlide(box);
    };
  }, []);

  // Saving edits.
  const storedText = useCallback(
    (id: number) => resultRef.current?.segments.find((s) => s.id === id)?.text ?? '',
    [resultRef],
  );
  const saveEdits = useCallback(
    async (edits: SegmentEdit[]) => {
      const r = resultRef.current;
      if (!r || edits.length === 0) return;
      await invokeCommand('update_transcription_segment_texts', { taskId: r.task_id, edits });
      const latest = resultRef.current ?? r;
      const next = applyEdits(latest, edits);
      resultRef.current = next;
      setResult(next);
    },
    [resultRef, setResult],
  );
  const onSave = useCallback(
    async (index: number, text: string) => {
      const ps = paragraphsRef.current;
      const p = ps[index];
      if (!p) return;
      const c = textChange(p.text, text);
      toast.dismiss();
      await saveEdits(rangesToSegmentEdits(ps, storedText, [{ paragraph: index, start: c.start, end: c.end }], c.replacement));
    },
    [saveEdits, storedText],
  );

  // Find and replace.
  const [findOpen, setFindOpen] = useState(false);
  const [openCount, setOpenCount] = useState(0);
  const [query, setQuery] = useState('');
  const [replacement, setReplacement] = useState('');
  const [showReplace, setShowReplace] = useState(false);
  const [currentMatch, setCurrentMatch] = useState(0);
  const [replacing, setReplacing] = useState(false);
  const folded = useMemo(() => (findOpen ? paragraphs.map((p) => foldCase(p.text)) : []), [findOpen, paragraphs]);
  const matches = useMemo<FindMatch[]>(
    () => (findOpen ? findMatches(paragraphs.map((p) => p.text), query, folded) : []),
    [findOpen, paragraphs, query, folded],
  );
  const shownMatch = matches.length === 0 ? 0 : Math.min(currentMatch, matches.length - 1);
  // The other matches are painted over the paragraphs' text; no paragraph renders again for them.
  useFindHighlight(list, findOpen, matches, shownMatch);

  const openFind = useCallback(() => {
    const sel = window.getSelection();
    const selected = sel ? sel.toString().trim() : '';
    let q = query;
    let at = 0;
    if (selected !== '' && !/[\r\n]/.test(selected) && sel && sel.rangeCount > 0) {
      q = selected;
      const range = sel.getRangeAt(0);
      const host = (range.startContainer instanceof Element ? range.startContainer : range.startContainer.parentElement)
        ?.closest<HTMLElement>('[data-paragraph-index]');
      const ps = paragraphsRef.current;
      const found = findMatches(ps.map((p) => p.text), q);
      if (host) {
        const pre = document.createRange();
        pre.selectNodeContents(host);
        pre.setEnd(range.startContainer, range.startOffset);
        at = matchAfter(found, Number(host.dataset.paragraphIndex), pre.toString().length);
      }
    }
    setQuery(q);
    setCurrentMatch(at);
    setFindOpen(true);
    setOpenCount((n) => n + 1);
  }, [query]);
  const toggleFind = () => (findOpen ? setFindOpen(false) : openFind());

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        if (paragraphsRef.current.length > 0) openFind();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [openFind]);

  const replaceRanges = async (ranges: ParagraphRange[], nextMatch: number, announce: boolean) => {
    if (replacing || ranges.length === 0) return;
    setReplacing(true);
    toast.dismiss();
    try {
      await saveEdits(rangesToSegmentEdits(paragraphsRef.current, storedText, ranges, replacement));
      setCurrentMatch(nextMatch);
      if (announce) toast.success(t('find.replaced', { count: ranges.length }));
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setReplacing(false);
    }
  };
  const toRange = (m: FindMatch): ParagraphRange => ({ paragraph: m.groupIndex, start: m.start, end: m.end });
  const replaceOne = () => {
    const m = matches[shownMatch];
    if (!m) return;
    void replaceRanges([toRange(m)], shownMatch + countOccurrences(replacement, query), false);
  };
  const replaceAll = () => void replaceRanges(matches.map(toRange), 0, matches.length > 1);

  // Speakers.
  const [popover, setPopover] = useState<{ index: number; anchor: HTMLElement } | null>(null);
  const onSpeaker = useCallback((index: number, el: HTMLElement) => {
    stopFollowing();
    setPopover({ index, anchor: el });
  }, [stopFollowing]);
  const renameSpeaker = async (index: number, name: string, applyToAll: boolean) => {
    const ps = paragraphsRef.current;
    const head = ps[index];
    const ids: number[] = [];
    for (let j = index; j < ps.length && ps[j].speaker === head.speaker && ps[j].speaker_name === head.speaker_name; j += 1) {
      ids.push(...ps[j].sourceSegmentIds);
    }
    const changed = await invokeCommand<number[]>('rename_transcription_speaker', {
      taskId: result.task_id,
      segmentIds: ids,
      name,
      applyToAll,
    });
    const set = new Set(changed);
    const latest = resultRef.current ?? result;
    const next = { ...latest, segments: latest.segments.map((s) => (set.has(s.id) ? { ...s, speaker_name: name } : s)) };
    resultRef.current = next;
    setResult(next);
  };

  const playerRef = useRef(player);
  playerRef.current = player;
  const onPlay = useCallback((index: number) => {
    setFollow(true);
    playerRef.current.playFrom(paragraphsRef.current[index].start_ms / 1000);
  }, [setFollow]);

  // Copy and export.
  const copy = async () => {
    toast.dismiss();
    try {
      await writeClipboardText(copyText(paragraphsRef.current));
      trackEvent('result_copy', {});
      toast.success(t('result.copied'));
    } catch {
      toast.error(t('result.copyFailed'));
    }
  };
  const [exporting, setExporting] = useState(false);
  const exportingRef = useRef(false);
  const runExport = async (format: ExportFormat) => {
    if (exportingRef.current) return;
    exportingRef.current = true;
    setExporting(true);
    try {
      await exportTranscript(result.segments, result.file_name, format);
    } finally {
      exportingRef.current = false;
      setExporting(false);
    }
  };

  const none = paragraphs.length === 0;
  const playTitle = t('result.playFromHere');
  const tb = 'inline-flex h-8 items-center rounded-md border border-tk-line px-3 text-xs hover:bg-tk-hover disabled:cursor-not-allowed disabled:opacity-50';
  return (
    // The view takes the height it is given (no more): only the paragraph list below scrolls,
    // and the toolbar, the player bar and the find panel keep their place.
    <div className="flex min-h-0 min-w-0 flex-1 flex-col rounded-lg border border-tk-line bg-tk-surface" data-testid="transcript">
      <div className="flex items-center gap-2 border-b border-tk-line px-3 py-2">
        <h1 className="min-w-0 flex-1 truncate text-sm font-semibold" title={result.file_name}>{result.file_name}</h1>
        <button type="button" className={tb} disabled={none} onClick={toggleFind}>{t('result.find')}</button>
        <button type="button" className={tb} disabled={none} onClick={() => void copy()}>{t('result.copy')}</button>
        <ExportMenu disabled={none} busy={exporting} onChoose={(f) => void runExport(f)} />
        <button type="button" className={tb} onClick={onClose}>{t('result.close')}</button>
      </div>
      <PlayerBar player={player} showLocate={!follow && current >= 0} onLocate={() => setFollow(true)} />
      <div className="relative min-h-0 flex-1">
        {findOpen && (
          <FindPanel
            query={query}
            replacement={replacement}
            showReplace={showReplace}
            current={shownMatch}
            count={matches.length}
            replacing={replacing}
            openCount={openCount}
            onQuery={(q) => {
              setQuery(q);
              setCurrentMatch(0);
            }}
            onReplacement={setReplacement}
            onToggleReplace={() => setShowReplace((s) => !s)}
            onStep={(d) => matches.length > 0 && setCurrentMatch((shownMatch + d + matches.length) % matches.length)}
            onReplace={replaceOne}
            onReplaceAll={replaceAll}
            onClose={() => setFindOpen(false)}
          />
        )}
        <div
          ref={list}
          className="absolute inset-0 overflow-y-auto px-2 pb-6"
          data-testid="paragraph-list"
          onFocus={stopFollowing}
          onWheel={stopFollowing}
          onTouchMove={stopFollowing}
          // The empty area (anywhere in the list but on a paragraph: its padding, the gaps
          // between paragraphs, its scroll bar), and a speaker label as soon as it is pressed,
          // so that the label stays under the pointer until the click that opens its popover.
          onMouseDown={(e) => {
            const at = e.target as Element;
            if (!at.closest('[data-row]') || at.closest('[data-testid="speaker-label"]')) stopFollowing();
          }}
        >
          {none ? (
            <p className="p-6 text-center text-sm text-tk-muted">{t('result.empty')}</p>
          ) : (
            <ParagraphList paragraphs={paragraphs} looks={rowLooks} current={current} match={matches[shownMatch] ?? null} playTitle={playTitle}
              onSave={onSave} onPlay={onPlay} onSpeaker={onSpeaker} />
          )}
        </div>
      </div>
      {popover && paragraphs[popover.index] && (
        <SpeakerPopover
          anchor={popover.anchor}
          currentName={speakerLabel(paragraphs[popover.index])}
          onConfirm={(name, all) => renameSpeaker(popover.index, name, all)}
          onClose={() => setPopover(null)}
        />
      )}
    </div>
  );
}

import { memo, useCallback, useEffect, useLayoutEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { Button } from '../components/Button';
import { Select, type SelectOption } from '../components/Select';
import { Spinner } from '../components/Spinner';
import {
  pauseRecording,
  resumeRecording,
  saveSegmentText,
  startRecording,
  stopRecording,
} from '../recording/live_actions';
import { MICROPHONE_PREFIX, useRecordingSource } from '../recording/source_choice';
import { EditableParagraph } from '../result/EditableParagraph';
import { usePreparationVisible } from '../stores/model_preparation_store';
import { useLiveRecordingStore, type LiveRecordingStatus, type LiveSegment } from '../stores/live_recording_store';
import { elapsedText } from '../transcript/time_format';

// Closer to the bottom than this, the list follows new rows.
export const STICK_DISTANCE_PX = 24;

/** Whether a list scrolled this far keeps following its end. */
export function isNearBottom(el: { scrollHeight: number; scrollTop: number; clientHeight: number }): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight < STICK_DISTANCE_PX;
}

const svg = (children: React.ReactNode, size = 16) => (
  <svg viewBox="0 0 24 24" width={size} height={size} fill="none" stroke="currentColor" strokeWidth="1.8"
    strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
    {children}
  </svg>
);
const micIcon = (size?: number) =>
  svg(<><rect x="9" y="3" width="6" height="11" rx="3" /><path d="M5 11a7 7 0 0 0 14 0M12 18v3" /></>, size);
const pauseIcon = svg(<path d="M9 5v14M15 5v14" />);
const playIcon = svg(<path d="M7 5l12 7-12 7z" />);
const stopIcon = svg(<rect x="6" y="6" width="12" height="12" rx="1.5" />);

function StatusLine({ status, recordedMs, level }: { status: LiveRecordingStatus | null; recordedMs: number; level: number }) {
  const { t } = useTranslation('recording');
  const fill = Math.min(Math.max(level, 0), 1);
  return (
    <div className="flex min-w-0 items-center gap-3" data-testid="recording-header-status">
      {status !== null && (
        <span className="flex items-center gap-2 text-sm font-medium" data-testid="recording-status" data-status={status}>
          {status === 'recording' && <span className="h-2.5 w-2.5 rounded-full bg-tk-danger" aria-hidden="true" />}
          {status === 'paused' && <span className="text-tk-muted">{pauseIcon}</span>}
          {t(`status.${status}`)}
        </span>
      )}
      <span className="font-mono text-sm tabular-nums" data-testid="recording-elapsed">{elapsedText(recordedMs)}</span>
      {status === 'recording' && (
        <span
          role="meter"
          aria-label={t('level')}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(level * 100)}
          className="block h-1.5 w-16 overflow-hidden rounded-full bg-tk-line"
        >
          <span className="block h-full bg-tk-success" style={{ width: `${fill * 100}%` }} />
        </span>
      )}
    </div>
  );
}

const SegmentRow = memo(function SegmentRow({ segment, readOnly }: { segment: LiveSegment; readOnly: boolean }) {
  return (
    <li className="flex gap-2 py-1" data-testid="recording-row" data-start-ms={segment.startMs}>
      <span className="w-14 shrink-0 pt-0.5 font-mono text-xs tabular-nums text-tk-muted">{elapsedText(segment.startMs)}</span>
      <EditableParagraph index={segment.startMs} text={segment.text} readOnly={readOnly} onSave={saveSegmentText}
        className="min-w-0 flex-1 select-text text-sm" />
    </li>
  );
});

function SegmentList({ segments, pending, readOnly, listRef }: {
  segments: LiveSegment[];
  pending: number;
  readOnly: boolean;
  listRef: React.RefObject<HTMLDivElement | null>;
}) {
  const { t } = useTranslation('recording');
  const stuck = useRef(true);
  const editing = useRef(false);
  const reevaluate = () => {
    const el = listRef.current;
    if (el) stuck.current = !editing.current && isNearBottom(el);
  };
  const showsPending = pending > 0;
  useLayoutEffect(() => {
    const el = listRef.current;
    if (el && stuck.current) el.scrollTop = el.scrollHeight;
  }, [segments.length, showsPending, listRef]);
  return (
    // Scrolled on its own layer: following the end then repaints only the new row, not the
    // whole list, however long the recording has grown.
    <div
      ref={listRef}
      className="min-h-0 flex-1 overflow-y-auto px-6 py-3 will-change-scroll"
      aria-live="polite"
      data-testid="recording-list"
      onScroll={reevaluate}
      onFocus={() => {
        editing.current = true;
        stuck.current = false;
      }}
      onBlur={(e) => {
        if (listRef.current?.contains(e.relatedTarget as Node | null)) return;
        editing.current = false;
        reevaluate();
      }}
    >
      <ul>
        {segments.map((s) => (
          <SegmentRow key={s.startMs} segment={s} readOnly={readOnly} />
        ))}
        {showsPending && (
          <li className="flex items-center gap-2 py-1 text-sm text-tk-muted" data-testid="recording-pending">
            <span className="w-14 shrink-0" />
            <Spinner />
            {t('transcribing')}
          </li>
        )}
      </ul>
    </div>
  );
}

export default function RecordingPage() {
  const { t } = useTranslation('recording');
  const { t: ts } = useTranslation('settings');
  const navigate = useNavigate();
  const session = useLiveRecordingStore((s) => s.session);
  const level = useLiveRecordingStore((s) => s.level);
  const pendingAction = useLiveRecordingStore((s) => s.pendingAction);
  const preparing = usePreparationVisible();
  const source = useRecordingSource();
  const listRef = useRef<HTMLDivElement | null>(null);
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const status: LiveRecordingStatus | null = pendingAction === 'stop' ? 'finishing' : (session?.status ?? null);
  const finishing = status === 'finishing';
  const busy = pendingAction !== null || finishing;

  const stop = useCallback(() => {
    const active = document.activeElement;
    if (active instanceof HTMLElement && listRef.current?.contains(active)) active.blur();
    void stopRecording((taskId) => {
      if (shown.current) navigate(`/history/${encodeURIComponent(taskId)}`);
    });
  }, [navigate]);

  const options: SelectOption[] = [
    { value: MICROPHONE_PREFIX, label: t('source.defaultMicrophone') },
    ...source.sources.microphones.map((name) => ({ value: MICROPHONE_PREFIX + name, label: name })),
    {
      value: 'systemAudio',
      label: source.sources.systemAudio ? t('source.systemAudio') : t('source.systemAudioUnavailable'),
      disabled: !source.sources.systemAudio,
    },
    {
      value: 'microphoneAndSystemAudio',
      label: source.sources.systemAudio ? t('source.both') : t('source.bothUnavailable'),
      disabled: !source.sources.systemAudio,
    },
  ];
  const selectorDisabled = source.busy || pendingAction !== null || (session !== null && session.status !== 'paused');
  const icon = (action: string, normal: React.ReactNode) =>
    pendingAction === action || (action === 'stop' && finishing) ? <Spinner size={14} /> : normal;

  return (
    <section className="flex h-full flex-col" data-page="recording">
      <header className="flex flex-wrap items-center justify-between gap-3 border-b border-tk-line px-6 py-3" data-testid="recording-header">
        <StatusLine status={status} recordedMs={session?.recordedMs ?? 0} level={level} />
        <div className="flex items-center gap-2">
          <div onPointerDown={source.relist} onFocus={source.relist}>
            <Select label={t('source.label')} value={source.value} options={options} disabled={selectorDisabled}
              onChange={source.choose} className="w-[12rem]" />
          </div>
          {session !== null ? (
            <>
              {session.status === 'paused' ? (
                <Button variant="secondary" disabled={busy} onClick={() => void resumeRecording()}>
                  {icon('resume', playIcon)}
                  {t('actions.resume')}
                </Button>
              ) : (
                <Button variant="secondary" disabled={busy} onClick={() => void pauseRecording()}>
                  {icon('pause', pauseIcon)}
                  {t('actions.pause')}
                </Button>
              )}
              <Button disabled={busy} onClick={stop}>
                {icon('stop', stopIcon)}
                {t('actions.stop')}
              </Button>
            </>
          ) : (
            <Button disabled={busy || preparing} onClick={() => void startRecording()}>
              {icon('start', micIcon())}
              {t('actions.start')}
            </Button>
          )}
        </div>
      </header>
      {session !== null ? (
        <SegmentList segments={session.segments} pending={session.pendingSegments} readOnly={finishing} listRef={listRef} />
      ) : (
        <div className="flex flex-1 flex-col items-center justify-center gap-3 text-tk-muted" data-testid="recording-empty">
          {micIcon(48)}
          <p className="text-sm">{preparing ? ts('preparation.recordingUnavailable') : t('empty')}</p>
        </div>
      )}
    </section>
  );
}

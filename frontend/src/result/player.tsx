// The source file's player: granted through allow_source_playback, fetched through the
// local-file address, following the transcript.
import { useCallback, useEffect, useRef, useState, type RefCallback, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { convertFileSrc } from '../bridge/bridge';
import { errorText, invokeCommand } from '../services/command';
import { logWarn } from '../services/log';
import { formatClock } from '../transcript/time_format';

export const PLAYBACK_RATES = [0.5, 0.75, 1, 1.25, 1.5, 2] as const;
const SKIP_SECONDS = 10;
const MEDIA_ERR_SRC_NOT_SUPPORTED = 4;

/** Index of the last start at or before `positionMs` (binary search), or -1. */
export function currentIndex(starts: readonly number[], positionMs: number): number {
  let lo = 0;
  let hi = starts.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (starts[mid] <= positionMs) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

/** A skip of `delta` seconds, clamped to 0 and (when known) to the duration. */
export function skipTarget(position: number, delta: number, duration: number | null): number {
  let next = Math.max(0, position + delta);
  if (duration !== null && Number.isFinite(duration)) next = Math.min(next, duration);
  return next;
}

export interface PlayerState {
  audio: RefObject<HTMLAudioElement | null>;
  /** The ref of the player's audio element. */
  bind: RefCallback<HTMLAudioElement>;
  src: string | null;
  error: string | null;
  playing: boolean;
  position: number;
  duration: number | null;
  rate: number;
  setRate(rate: number): void;
  toggle(): void;
  skip(delta: number): void;
  playFrom(seconds: number): void;
}

export function usePlayer(taskId: string, filePath: string | null): PlayerState {
  const audio = useRef<HTMLAudioElement | null>(null);
  const [src, setSrc] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState<number | null>(null);
  const [rate, setRateState] = useState(1);
  const { t } = useTranslation('transcription');

  useEffect(() => {
    if (filePath === null) return;
    let current = true;
    setSrc(null);
    setError(null);
    setPlaying(false);
    setPosition(0);
    setDuration(null);
    invokeCommand<string>('allow_source_playback', { taskId })
      .then((path) => current && setSrc(convertFileSrc(path)))
      .catch((e) => current && setError(errorText(e)));
    // An answer for an earlier task or file is dropped.
    return () => {
      current = false;
    };
  }, [taskId, filePath]);

  // The element that played the source. Once the page leaves it (another task or file, or the
  // page closed) its media pipeline, with the buffered audio, is let go at once instead of
  // whenever the element itself is collected: no source, then a load that stops every fetch.
  const played = useRef<HTMLAudioElement | null>(null);
  useEffect(
    () => () => {
      const a = played.current;
      played.current = null;
      if (!a) return;
      a.pause();
      a.removeAttribute('src');
      a.load();
    },
    [taskId, filePath],
  );

  // The listeners go on the element as it is attached (in the commit that creates it,
  // before the browser can deliver any of its events), and the element's state is read
  // then too: a source that has already loaded or failed is seen all the same.
  const rateRef = useRef(rate);
  rateRef.current = rate;
  const bind = useCallback(
    (a: HTMLAudioElement | null) => {
      audio.current = a;
      if (!a) return undefined;
      played.current = a;
      a.playbackRate = rateRef.current;
      const onTime = () => setPosition(a.currentTime);
      const onMeta = () => setDuration(Number.isFinite(a.duration) ? a.duration : null);
      const onPlay = () => setPlaying(true);
      const onPause = () => setPlaying(false);
      const onError = () => {
        const code = a.error?.code ?? 0;
        logWarn('[history][ui] source_playback_failed', { task_id: taskId, media_error: code, detail: a.error?.message ?? '' });
        setError(code === MEDIA_ERR_SRC_NOT_SUPPORTED ? t('player.unsupported') : t('player.failed'));
        setPlaying(false);
      };
      const listeners: [string, () => void][] = [
        ['timeupdate', onTime],
        ['loadedmetadata', onMeta],
        ['durationchange', onMeta],
        ['play', onPlay],
        ['pause', onPause],
        ['error', onError],
      ];
      for (const [event, listener] of listeners) a.addEventListener(event, listener);
      if (a.error) onError();
      else if (a.readyState >= HTMLMediaElement.HAVE_METADATA) onMeta();
      return () => {
        for (const [event, listener] of listeners) a.removeEventListener(event, listener);
        if (audio.current === a) audio.current = null;
      };
    },
    [taskId, t],
  );

  const usable = () => (src !== null && error === null ? audio.current : null);
  return {
    audio,
    bind,
    src,
    error,
    playing,
    position,
    duration,
    rate,
    setRate(r) {
      setRateState(r);
      if (audio.current) audio.current.playbackRate = r;
    },
    toggle() {
      const a = usable();
      if (!a) return;
      if (a.paused) void a.play().catch(() => undefined);
      else a.pause();
    },
    skip(delta) {
      const a = usable();
      if (!a) return;
      a.currentTime = skipTarget(a.currentTime, delta, duration);
      setPosition(a.currentTime);
    },
    playFrom(seconds) {
      const a = usable();
      if (!a) return;
      a.currentTime = seconds;
      setPosition(seconds);
      void a.play().catch(() => undefined);
    },
  };
}

export function PlayerBar({ player, showLocate, onLocate }: { player: PlayerState; showLocate: boolean; onLocate(): void }) {
  const { t } = useTranslation('transcription');
  const [menu, setMenu] = useState(false);
  const disabled = player.src === null || player.error !== null;
  const hours = (player.duration ?? 0) >= 3600;
  const btn = 'rounded px-2 py-1 text-sm hover:bg-tk-hover disabled:cursor-not-allowed disabled:opacity-40';
  return (
    <div className="flex items-center gap-2 border-b border-tk-line px-3 py-2" data-testid="player">
      {player.src && <audio ref={player.bind} src={player.src} preload="metadata" data-testid="player-audio" />}
      <button type="button" className={btn} disabled={disabled} onClick={() => player.skip(-SKIP_SECONDS)}
        title={t('player.back')} aria-label={t('player.back')}>⟲</button>
      <button type="button" className={btn} disabled={disabled} onClick={player.toggle}
        title={player.playing ? t('player.pause') : t('player.play')} aria-label={player.playing ? t('player.pause') : t('player.play')}>
        {player.playing ? '❚❚' : '▶'}
      </button>
      <button type="button" className={btn} disabled={disabled} onClick={() => player.skip(SKIP_SECONDS)}
        title={t('player.forward')} aria-label={t('player.forward')}>⟳</button>
      {player.error !== null ? (
        <span className="text-xs text-tk-danger" data-testid="player-error">{player.error}</span>
      ) : (
        <span className="text-xs tabular-nums text-tk-muted" data-testid="player-time">
          {formatClock(player.position, hours)} / {formatClock(player.duration ?? 0, hours)}
        </span>
      )}
      <div className="relative" onMouseEnter={() => !disabled && setMenu(true)} onMouseLeave={() => setMenu(false)}>
        <button type="button" className={btn} disabled={disabled} onClick={() => setMenu((m) => !m)}
          aria-haspopup="menu" aria-expanded={menu} title={t('player.speed')} aria-label={t('player.speed')}
          onKeyDown={(e) => e.key === 'Escape' && setMenu(false)}>
          {player.rate}×
        </button>
        {menu && !disabled && (
          <div role="menu" className="absolute left-0 top-full z-20 w-20 rounded-md border border-tk-line bg-tk-surface py-1 shadow-lg"
            onKeyDown={(e) => e.key === 'Escape' && setMenu(false)}>
            {PLAYBACK_RATES.map((r) => (
              <button key={r} type="button" role="menuitemradio" aria-checked={r === player.rate}
                className={`block w-full px-3 py-1 text-left text-xs hover:bg-tk-hover ${r === player.rate ? 'font-semibold text-tk-primary' : ''}`}
                onClick={() => {
                  player.setRate(r);
                  setMenu(false);
                }}>
                {r}×
              </button>
            ))}
          </div>
        )}
      </div>
      <div className="flex-1" />
      {showLocate && (
        <button type="button" className={btn} onClick={onLocate} title={t('player.locate')} aria-label={t('player.locate')}>◎</button>
      )}
    </div>
  );
}

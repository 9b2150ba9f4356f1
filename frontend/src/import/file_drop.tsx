// The window-wide drop target: files and folders dropped anywhere are submitted; off while
// the default-model preparation panel shows.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { errorText } from '../services/command';
import { listen, type Unsubscribe } from '../services/events';
import { toast } from '../services/toast';
import { usePreparationVisible } from '../stores/model_preparation_store';
import { useImportController } from './import_controller';

export const DRAG_EVENTS = {
  enter: 'window://drag-enter',
  over: 'window://drag-over',
  drop: 'window://drag-drop',
  leave: 'window://drag-leave',
} as const;

export function FileDropTarget() {
  const { t } = useTranslation('transcription');
  const navigate = useNavigate();
  const { controller } = useImportController(() => navigate('/tasks'));
  const preparing = usePreparationVisible();
  const [over, setOver] = useState(false);

  useEffect(() => {
    if (preparing) {
      setOver(false);
      return;
    }
    let alive = true;
    const subs: Unsubscribe[] = [];
    const show = () => alive && setOver(true);
    const hide = () => alive && setOver(false);
    Promise.all([
      listen(DRAG_EVENTS.enter, show),
      listen(DRAG_EVENTS.over, show),
      listen(DRAG_EVENTS.leave, hide),
      listen<{ paths?: unknown } | null>(DRAG_EVENTS.drop, (p) => {
        if (!alive) return;
        setOver(false);
        const paths = Array.isArray(p?.paths) ? p.paths.filter((x): x is string => typeof x === 'string') : [];
        if (paths.length > 0) void controller.start(paths);
      }),
    ])
      .then((us) => {
        if (alive) subs.push(...us);
        else us.forEach((u) => u());
      })
      .catch((e) => toast.error(errorText(e)));
    return () => {
      alive = false;
      subs.forEach((u) => u());
    };
  }, [preparing, controller]);

  if (!over) return null;
  return (
    <div className="pointer-events-none fixed inset-0 z-30 flex items-center justify-center bg-tk-overlay p-6" data-testid="drop-overlay">
      <div className="flex h-full w-full items-center justify-center rounded-xl border-2 border-dashed border-white text-lg font-medium text-white">
        {t('import.dropOverlay')}
      </div>
    </div>
  );
}

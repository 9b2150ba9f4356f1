// The AI side of the result page: the organised and the scene document's controllers, the
// panel beside the transcript while there is something to show, and the start control.
// The page keys this by task id, so each task gets controllers of its own.
import { useMemo, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../components/Button';
import { i18n } from '../i18n/instance';
import { AiDocumentPanel } from './AiDocumentPanel';
import { documentScene, type AiResult, type AiSceneResult, type PanelTab } from './ai_documents';
import type { AiCommands } from './ai_state_controller';
import { GenerationControl } from './GenerationControl';
import { useAiController } from './use_ai_controller';

const ORGANIZE: AiCommands = {
  read: 'get_ai_content_state',
  start: 'start_ai_generation',
  // The word for an unnamed speaker in the language shown at the moment of the start.
  startArgs: () => ({ speakerLabel: i18n.t('speaker', { ns: 'history' }) }),
};
const SCENE: AiCommands = { read: 'get_ai_scene_state', start: 'start_ai_scene_generation' };

export interface AiDocumentsProps {
  taskId: string;
  fileName: string;
  speakerColors: ReadonlyMap<string, string>;
  /** The transcript view. */
  children: ReactNode;
}

export function AiDocuments({ taskId, fileName, speakerColors, children }: AiDocumentsProps) {
  const { t } = useTranslation('ai');
  const organize = useAiController<AiResult>(taskId, ORGANIZE);
  const scene = useAiController<AiSceneResult>(taskId, SCENE);
  const [tab, setTab] = useState<PanelTab>('organize');
  const o = organize.snapshot;
  const s = scene.snapshot;
  const sceneName = documentScene(o.state.current_result);
  const onScene = sceneName !== null && tab === 'scene';
  const showPanel = o.state.current_result !== null || o.generating;
  const sceneLabel = sceneName ? t(`scenes.${sceneName}`) : '';
  const tabs = useMemo(() => (sceneName ? { scene: sceneName, active: tab, onChange: setTab } : undefined), [sceneName, tab]);

  return (
    <>
      {o.queryError !== null && (
        <div className="mb-3 flex items-center gap-3 rounded-md border border-tk-danger bg-tk-danger/10 p-3 text-sm text-tk-danger" role="alert" data-testid="ai-query-error">
          <span className="flex-1">{o.queryError}</span>
          <Button size="sm" onClick={() => void organize.controller.retry()}>{t('panel.retry')}</Button>
        </div>
      )}
      <div className="flex min-h-0 flex-1 gap-4">
        {showPanel && (
          <div className="flex min-h-0 min-w-0 flex-[65_1_0%] flex-col">
            {onScene ? (
              <AiDocumentPanel
                fileName={fileName}
                speakerColors={speakerColors}
                result={s.state.current_result}
                draft={s.state.draft}
                thinking={s.state.thinking}
                generating={s.generating}
                tabs={tabs}
                statusText={t('status.generating')}
                emptyText={t(`panel.emptyScene.${sceneName}`)}
                notice={s.state.current_result?.stale ? t(`panel.staleNotice.${sceneName}`) : undefined}
                exportSuffix={sceneLabel}
              />
            ) : (
              <AiDocumentPanel
                fileName={fileName}
                speakerColors={speakerColors}
                result={o.state.current_result}
                draft={o.state.draft}
                thinking={o.state.thinking}
                progress={o.state.progress}
                generating={o.generating}
                tabs={tabs}
              />
            )}
          </div>
        )}
        <div className={`flex min-h-0 min-w-0 flex-col ${showPanel ? 'flex-[35_1_0%]' : 'flex-1'}`}>{children}</div>
      </div>
      {onScene ? (
        <GenerationControl
          generating={s.generating}
          hasResult={s.state.current_result !== null}
          unready={s.loading || s.queryError !== null}
          disabled={o.generating}
          onGenerate={(sel) => void scene.controller.generate(sel)}
          labels={{
            generate: t('control.generateScene', { scene: sceneLabel }),
            regenerate: t('control.regenerateScene', { scene: sceneLabel }),
            generating: t('control.generatingScene'),
          }}
        />
      ) : (
        <GenerationControl
          generating={o.generating}
          hasResult={o.state.current_result !== null}
          unready={o.loading || o.queryError !== null}
          onGenerate={(sel) => void organize.controller.generate(sel)}
          labels={{ generate: t('control.generate'), regenerate: t('control.regenerate'), generating: t('control.generating') }}
        />
      )}
    </>
  );
}

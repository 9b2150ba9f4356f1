// One AI document of the open transcript: header (tabs or title, Copy, Export), then the
// status, the reasoning, and the draft or the stored document.
import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Spinner } from '../components/Spinner';
import { currentLocale } from '../i18n';
import { errorText } from '../services/command';
import { saveFileDialog, writeClipboardText, writeFileBytes } from '../services/platform';
import { toast } from '../services/toast';
import type { AiProgress } from './ai_state_controller';
import { metaLine, progressStatus, type AiResult, type AiSceneResult, type LabelledScene, type PanelTab } from './ai_documents';
import { exportFileName, thinkingPreview } from './document_rules';
import { AiMarkdown, OutlineNav } from './markdown';

export interface PanelTabs {
  scene: LabelledScene;
  active: PanelTab;
  onChange(tab: PanelTab): void;
}

export interface AiDocumentPanelProps {
  fileName: string;
  speakerColors: ReadonlyMap<string, string>;
  result: AiResult | AiSceneResult | null;
  draft: string | null;
  thinking: string | null;
  progress?: AiProgress | null;
  generating: boolean;
  tabs?: PanelTabs;
  statusText?: string;
  emptyText?: string;
  notice?: string;
  exportSuffix?: string;
}

const iconButton =
  'inline-flex h-8 w-8 items-center justify-center rounded-md text-tk-muted hover:bg-tk-hover hover:text-tk-fg disabled:cursor-not-allowed disabled:opacity-40';

function CopyIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <rect x="9" y="9" width="12" height="12" rx="2" />
      <path d="M5 15V5a2 2 0 0 1 2-2h10" />
    </svg>
  );
}

function ExportIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <path d="M12 3v12M7 10l5 5 5-5M5 21h14" />
    </svg>
  );
}

export function AiDocumentPanel(p: AiDocumentPanelProps) {
  const { t } = useTranslation('ai');
  const { t: tc } = useTranslation('common');
  const [exporting, setExporting] = useState(false);
  const exportingRef = useRef(false);
  const result = p.result;
  const streamingDraft = p.generating && p.draft !== null && p.draft !== '';
  const shown = streamingDraft ? p.draft! : (result?.markdown ?? '');
  const [statusKey, statusValues] = progressStatus(p.progress);
  const status = p.statusText ?? t(statusKey, statusValues);
  const thinking = p.thinking ?? '';

  const copy = async () => {
    if (!result) return;
    toast.dismiss();
    try {
      await writeClipboardText(result.markdown);
      toast.success(t('panel.copied'));
    } catch {
      toast.error(t('panel.copyFailed'));
    }
  };

  const runExport = async () => {
    if (!result || exportingRef.current) return;
    exportingRef.current = true;
    setExporting(true);
    toast.dismiss();
    try {
      const path = await saveFileDialog({
        title: t('panel.exportTitle'),
        defaultPath: exportFileName(p.fileName, p.exportSuffix ?? t('panel.exportSuffix'), t('panel.fallbackName')),
        filters: [{ name: t('panel.markdownFilter'), extensions: ['md'] }],
      });
      if (path) {
        await writeFileBytes(path, new TextEncoder().encode(result.markdown));
        toast.success(t('panel.exported'));
      }
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      exportingRef.current = false;
      setExporting(false);
    }
  };

  return (
    <div className="flex min-h-0 min-w-0 flex-1 flex-col rounded-lg border border-tk-line bg-tk-surface" data-testid="ai-panel">
      <div className="flex items-center gap-2 border-b border-tk-line px-3 py-2">
        {p.tabs ? (
          <div role="tablist" aria-label={t('panel.tabs')} className="flex min-w-0 flex-1 gap-1">
            {(['organize', 'scene'] as const).map((tab) => (
              <button
                key={tab}
                type="button"
                role="tab"
                aria-selected={p.tabs!.active === tab}
                className={`rounded-md px-3 py-1 text-sm ${
                  p.tabs!.active === tab ? 'bg-tk-blue/10 font-semibold text-tk-blue' : 'text-tk-muted hover:bg-tk-hover'
                }`}
                onClick={() => p.tabs!.onChange(tab)}
              >
                {tab === 'organize' ? t('panel.organized') : t(`scenes.${p.tabs!.scene}`)}
              </button>
            ))}
          </div>
        ) : (
          <h2 className="min-w-0 flex-1 truncate text-sm font-semibold">{t('panel.title')}</h2>
        )}
        <button type="button" className={iconButton} aria-label={t('panel.copy')} title={t('panel.copy')} disabled={!result} onClick={() => void copy()}>
          <CopyIcon />
        </button>
        <button
          type="button"
          className={iconButton}
          aria-label={t('panel.export')}
          title={t('panel.export')}
          disabled={!result || exporting}
          onClick={() => void runExport()}
        >
          {exporting ? <Spinner size={14} /> : <ExportIcon />}
        </button>
      </div>
      <OutlineNav markdown={shown} className="min-h-0 flex-1">
        <div className="mx-auto flex max-w-[640px] flex-col gap-3">
          {p.generating && (
            <div role="status" className="flex items-start gap-3 rounded-md bg-tk-blue/10 px-3 py-2 text-sm" data-testid="ai-status">
              <span className="mt-1 text-tk-blue"><Spinner size={14} /></span>
              <span className="flex flex-col">
                <span className="font-medium">{status}</span>
                <span className="text-xs text-tk-muted">{t('panel.continues')}</span>
              </span>
            </div>
          )}
          {p.generating && thinking !== '' && (
            <details className="rounded-md border border-tk-line text-sm" data-testid="ai-reasoning">
              <summary className="flex cursor-pointer gap-2 px-3 py-2">
                <span className="font-medium">{t('panel.reasoning')}</span>
                <span className="min-w-0 flex-1 truncate text-tk-muted">{thinkingPreview(thinking)}</span>
              </summary>
              <pre className="max-h-[15rem] overflow-auto whitespace-pre-wrap px-3 pb-2 font-sans text-xs text-tk-muted">{thinking}</pre>
            </details>
          )}
          {!result && !p.generating && (
            <p className="py-8 text-center text-sm text-tk-muted" data-testid="ai-empty">{p.emptyText ?? t('panel.emptyOrganize')}</p>
          )}
          {streamingDraft ? (
            <div data-testid="ai-draft">
              <AiMarkdown markdown={p.draft!} speakerColors={p.speakerColors} streaming />
            </div>
          ) : (
            result && (
              <>
                {p.notice && (
                  <div className="rounded-md border border-tk-amber bg-tk-amber/10 px-3 py-2 text-sm text-tk-amber" data-testid="ai-notice">{p.notice}</div>
                )}
                <p className="text-xs text-tk-muted" data-testid="ai-meta">
                  {metaLine(result, { appName: tc('appName'), yourKey: t('panel.yourKey') }, currentLocale())}
                </p>
                <div data-testid="ai-document">
                  <AiMarkdown markdown={result.markdown} speakerColors={p.speakerColors} streaming={false} />
                </div>
              </>
            )
          )}
        </div>
      </OutlineNav>
    </div>
  );
}

// The local MCP server's page: the switch, whether the server runs, and a prompt that lets an
// AI agent connect itself. The setting and the running state always come from the core.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../components/Button';
import { Spinner } from '../components/Spinner';
import { Switch } from '../components/Switch';
import { useMountedRef } from '../components/use_mounted';
import { errorMessage, errorText, invokeCommand } from '../services/command';
import { logInfo, logWarn } from '../services/log';
import { openUrl, writeClipboardText } from '../services/platform';
import { siteAddress } from '../services/site';
import { toast } from '../services/toast';

export interface McpSettings {
  enabled: boolean;
}
export interface McpServerInfo {
  running: boolean;
  url: string | null;
}

export const MCP_TUTORIAL_URL = siteAddress('docs/mcp');
export const MCP_SETUP_GUIDE_URL = siteAddress('docs/mcp-setup.md');
/** Stands in the prompt for the server's address while it does not run. */
export const NO_MCP_URL = '[MCP URL]';

const STOPPED: McpServerInfo = { running: false, url: null };

const readInfo = () => invokeCommand<McpServerInfo>('get_mcp_server_info');

export default function McpPage() {
  const { t } = useTranslation('mcp');
  const mounted = useMountedRef();
  const [enabled, setEnabled] = useState(false);
  const [info, setInfo] = useState<McpServerInfo>(STOPPED);
  const [loading, setLoading] = useState(true);
  const [toggling, setToggling] = useState(false);
  const [opening, setOpening] = useState(false);
  // The state's flags arrive with the next render; a second click before it must not pass.
  const busy = useRef(true);

  useEffect(() => {
    let live = true;
    Promise.all([invokeCommand<McpSettings>('get_mcp_settings'), readInfo()])
      .then(([settings, server]) => {
        if (!live) return;
        setEnabled(settings.enabled === true);
        setInfo(server);
      })
      .catch((e) => live && toast.error(errorText(e)))
      .finally(() => {
        if (!live) return;
        busy.current = false;
        setLoading(false);
      });
    return () => {
      live = false;
    };
  }, []);

  const toggle = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    const wanted = !enabled;
    setEnabled(wanted);
    setToggling(true);
    try {
      try {
        const saved = await invokeCommand<McpSettings>('set_mcp_enabled', { enabled: wanted });
        if (!mounted.current) return;
        setEnabled(saved.enabled === true);
      } catch (e) {
        if (!mounted.current) return;
        setEnabled(!wanted);
        toast.error(errorText(e));
        return;
      }
      try {
        const server = await readInfo();
        if (mounted.current) setInfo(server);
      } catch (e) {
        if (mounted.current) toast.error(errorText(e));
      }
    } finally {
      busy.current = false;
      if (mounted.current) setToggling(false);
    }
  }, [enabled, mounted]);

  const url = info.running ? info.url : null;
  const prompt = t('agentPrompt', { docUrl: MCP_SETUP_GUIDE_URL, mcpUrl: url ?? NO_MCP_URL });

  const copy = async () => {
    try {
      await writeClipboardText(prompt);
      if (mounted.current) toast.success(t('prompt.copied'));
    } catch (e) {
      if (mounted.current) toast.error(errorText(e));
    }
  };

  const openTutorial = async () => {
    if (opening) return;
    setOpening(true);
    try {
      await openUrl(MCP_TUTORIAL_URL);
      logInfo('[mcp][ui] tutorial_opened');
    } catch (e) {
      logWarn('[mcp][ui] tutorial_open_failed', { error: errorMessage(e) });
      if (mounted.current) toast.error(t('prompt.tutorialFailed'));
    } finally {
      if (mounted.current) setOpening(false);
    }
  };

  return (
    <section className="mx-auto flex w-full max-w-[56rem] flex-col gap-4 p-6" data-page="mcp">
      <h1 className="text-xl font-semibold">{t('page.title')}</h1>
      <p className="text-sm text-tk-muted" data-testid="mcp-description">{t('page.description')}</p>
      <div className="rounded-lg border border-tk-line bg-tk-surface" data-testid="mcp-card">
        <div className="flex items-center gap-4 px-4 py-4">
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-3">
              <h2 className="text-sm font-semibold">{t('server.title')}</h2>
              <StatusMark running={info.running} />
              {loading && <Spinner />}
            </div>
            <p className="mt-1 text-xs text-tk-muted">{t('server.hint')}</p>
          </div>
          <Switch on={enabled} label={t('server.toggle')} disabled={loading || toggling} onToggle={() => void toggle()} />
        </div>
        <div className="border-t border-tk-line px-4 py-4">
          <div className="flex items-center gap-2">
            <h2 className="min-w-0 flex-1 text-sm font-semibold">{t('prompt.title')}</h2>
            <Button variant="secondary" size="sm" disabled={opening} onClick={() => void openTutorial()}>
              {opening ? t('prompt.opening') : t('prompt.tutorial')}
            </Button>
            <Button variant="secondary" size="sm" disabled={url === null} onClick={() => void copy()}>
              {t('prompt.copy')}
            </Button>
          </div>
          <p className="mt-3 select-text whitespace-pre-wrap break-words rounded-md bg-tk-canvas p-3 font-mono text-xs"
            data-testid="mcp-prompt">
            {prompt}
          </p>
        </div>
      </div>
    </section>
  );
}

function StatusMark({ running }: { running: boolean }) {
  const { t } = useTranslation('mcp');
  return (
    <span className={`inline-flex items-center gap-1.5 text-xs ${running ? 'text-tk-blue' : 'text-tk-muted'}`}
      data-testid="mcp-status" data-running={running}>
      <span className="inline-block h-2 w-2 rounded-full bg-current" aria-hidden="true" />
      {running ? t('server.running') : t('server.stopped')}
    </span>
  );
}

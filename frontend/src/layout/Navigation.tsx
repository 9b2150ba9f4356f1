import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router';
import { icons } from './icons';
import { useLayoutStore, useNavigationStatus } from './layout_store';

interface ItemProps {
  to: string;
  label: string;
  icon: ReactNode;
  badge?: ReactNode;
  expanded: boolean;
  active: boolean;
}

function NavItem({ to, label, icon, badge, expanded, active }: ItemProps) {
  const navigate = useNavigate();
  return (
    <button
      type="button"
      onClick={() => navigate(to)}
      title={expanded ? undefined : label}
      aria-label={label}
      aria-current={active ? 'page' : undefined}
      data-nav={to}
      className={`relative flex h-10 w-full items-center gap-3 rounded-md px-3 text-sm transition-colors ${
        active ? 'bg-tk-primary/15 font-medium text-tk-primary' : 'text-tk-fg hover:bg-tk-hover'
      }`}
    >
      <span className="shrink-0">{icon}</span>
      {expanded && <span className="truncate">{label}</span>}
      {badge !== undefined && <span className={expanded ? 'ml-auto' : 'absolute right-1 top-1'}>{badge}</span>}
    </button>
  );
}

function isActive(path: string, to: string): boolean {
  if (to === '/') return path === '/';
  return path === to || path.startsWith(`${to}/`);
}

export function Navigation({ modelStatus }: { modelStatus?: ReactNode }) {
  const { t } = useTranslation('common');
  const expanded = useLayoutStore((s) => s.isSidebarExpanded);
  const { activeTaskCount, recording } = useNavigationStatus();
  const { pathname } = useLocation();
  const showTasks = activeTaskCount > 0 || isActive(pathname, '/tasks');
  const item = (to: string, key: string, icon: ReactNode, badge?: ReactNode) => (
    <NavItem key={to} to={to} label={t(key)} icon={icon} badge={badge} expanded={expanded}
      active={isActive(pathname, to)} />
  );
  const taskBadge =
    activeTaskCount > 0 ? (
      <span className="rounded-full bg-tk-primary px-1.5 text-[10px] leading-4 text-white" data-testid="tasks-badge">
        {activeTaskCount}
      </span>
    ) : undefined;
  const recordingBadge =
    recording === 'recording' ? (
      <span className="block h-2 w-2 rounded-full bg-tk-danger" data-testid="recording-badge" />
    ) : recording === 'paused' ? (
      <span className="text-[10px] text-tk-muted" data-testid="recording-badge">❚❚</span>
    ) : undefined;
  return (
    <nav
      aria-label={t('nav.label')}
      className="flex shrink-0 flex-col gap-1 overflow-hidden border-r border-tk-line bg-tk-surface p-2 transition-[width] duration-300"
      style={{ width: expanded ? 192 : 56 }}
    >
      {item('/', 'nav.newTranscription', icons.plus)}
      {showTasks && item('/tasks', 'nav.tasks', icons.tasks, taskBadge)}
      {item('/history', 'nav.history', icons.history)}
      {item('/recording', 'nav.recording', icons.recording, recordingBadge)}
      {item('/mcp', 'nav.mcp', icons.mcp)}
      {item('/settings', 'nav.settings', icons.settings)}
      <div className="flex-1" />
      {modelStatus}
      {item('/profile', 'nav.profile', icons.profile)}
    </nav>
  );
}

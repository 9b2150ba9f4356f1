import { create } from 'zustand';

export const useLayoutStore = create<{ isSidebarExpanded: boolean }>(() => ({
  isSidebarExpanded: true,
}));

export function toggleSidebar(): void {
  useLayoutStore.setState((s) => ({ isSidebarExpanded: !s.isSidebarExpanded }));
}

/** What the navigation shows as badges; the task and recording stores feed it. */
export interface NavigationStatus {
  activeTaskCount: number;
  recording: 'idle' | 'recording' | 'paused';
}

export const useNavigationStatus = create<NavigationStatus>(() => ({
  activeTaskCount: 0,
  recording: 'idle',
}));

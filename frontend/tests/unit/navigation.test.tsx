import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { createMemoryRouter, Outlet, RouterProvider } from 'react-router';
import { Navigation } from '../../src/layout/Navigation';
import { useLayoutStore, useNavigationStatus } from '../../src/layout/layout_store';
import { routes } from '../../src/router';
import { translationsIn, useMock } from './setup';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

function shell(initial: string) {
  // The real route table under a bare frame, so navigation and routing are tested without the window.
  const tree = [{ ...routes[0], element: <><Navigation /><Outlet /></> }];
  return createMemoryRouter(tree, { initialEntries: [initial] });
}

async function render(initial: string) {
  const router = shell(initial);
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<RouterProvider router={router} />));
  return router;
}

const navItems = () => [...document.querySelectorAll('[data-nav]')].map((e) => e.getAttribute('data-nav'));

describe('navigation and routes', () => {
  beforeAll(async () => {
    useMock();
    await translationsIn('en');
  });
  afterEach(async () => {
    await act(async () => root?.unmount());
    host?.remove();
    useNavigationStatus.setState({ activeTaskCount: 0, recording: 'idle' });
    useLayoutStore.setState({ isSidebarExpanded: true });
  });

  it('shows the tasks item only while tasks are active or the tasks page is open', async () => {
    const router = await render('/history');
    expect(navItems()).toEqual(['/', '/history', '/recording', '/mcp', '/settings', '/profile']);
    await act(async () => useNavigationStatus.setState({ activeTaskCount: 2 }));
    expect(navItems()).toContain('/tasks');
    expect(document.querySelector('[data-testid="tasks-badge"]')?.textContent).toBe('2');
    await act(async () => useNavigationStatus.setState({ activeTaskCount: 0 }));
    expect(navItems()).not.toContain('/tasks');
    await act(async () => router.navigate('/tasks'));
    expect(navItems()).toContain('/tasks');
    expect(document.querySelector('[data-nav="/tasks"]')?.getAttribute('aria-current')).toBe('page');
  });

  it.each([
    ['recording', 'recording-badge', ''],
    ['paused', 'recording-badge', '❚❚'],
  ] as const)('badges the recording item while %s', async (state, id, text) => {
    await render('/');
    await act(async () => useNavigationStatus.setState({ recording: state }));
    expect(document.querySelector(`[data-testid="${id}"]`)?.textContent).toBe(text);
  });

  it.each([
    ['/', 'import'],
    ['/tasks', 'tasks'],
    ['/history', 'history'],
    ['/settings', 'settings'],
    ['/settings/models', 'models'],
    ['/settings/ai', 'ai-settings'],
    ['/settings/ai/openai', 'ai-settings'],
    ['/settings/unknown/deeper', 'settings'],
    ['/nowhere', 'import'],
  ])('%s shows the %s page', async (path, page) => {
    await render(path);
    expect(document.querySelector('[data-page]')?.getAttribute('data-page')).toBe(page);
  });

  it.each([
    ['/recording', 'recording'],
    ['/history/abc', 'result'],
    ['/mcp', 'mcp'],
    ['/profile', 'profile'],
  ])('%s loads its page on first use', async (path, page) => {
    await render(path);
    await act(async () => {
      await new Promise((r) => setTimeout(r, 50));
    });
    // The pages load lazily: on a busy machine the first import takes longer than the poll's default.
    await expect
      .poll(() => document.querySelector('[data-page]')?.getAttribute('data-page'), { timeout: 20_000 })
      .toBe(page);
  }, 30_000);

  it('a result page collapses the navigation and its former state returns afterwards', async () => {
    useMock({
      get_ui_theme: () => 'light',
      'plugin:window|set_theme': () => null,
      'plugin:window|set_background_color': () => null,
      'plugin:window|show': () => null,
      'plugin:window|set_focus': () => null,
      'plugin:window|is_maximized': () => false,
    });
    const router = createMemoryRouter(routes, { initialEntries: ['/history'] });
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
    await act(async () => root!.render(<RouterProvider router={router} />));
    expect(useLayoutStore.getState().isSidebarExpanded).toBe(true);
    await act(async () => router.navigate('/history/t-1'));
    // The result page loads lazily and collapses the navigation once it is there.
    await expect.poll(() => useLayoutStore.getState().isSidebarExpanded, { timeout: 20_000 }).toBe(false);
    await act(async () => router.navigate('/history/t-2'));
    expect(useLayoutStore.getState().isSidebarExpanded).toBe(false);
    await act(async () => router.navigate('/history'));
    expect(useLayoutStore.getState().isSidebarExpanded).toBe(true);
    // Collapsed by the user before opening a result: it stays collapsed after leaving.
    await act(async () => useLayoutStore.setState({ isSidebarExpanded: false }));
    await act(async () => router.navigate('/history/t-3'));
    await act(async () => router.navigate('/'));
    expect(useLayoutStore.getState().isSidebarExpanded).toBe(false);
  }, 30_000);

  it('collapsed, the items show only icons with their label as tooltip', async () => {
    await render('/');
    await act(async () => useLayoutStore.setState({ isSidebarExpanded: false }));
    const item = document.querySelector('[data-nav="/history"]')!;
    expect(item.getAttribute('title')).toBe('History');
    expect(item.textContent).toBe('');
  });
});

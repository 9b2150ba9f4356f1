import { lazy } from 'react';
import { createMemoryRouter, Navigate, type RouteObject } from 'react-router';
import { Layout } from './layout/Layout';
import ImportPage from './pages/ImportPage';
import TasksPage from './pages/TasksPage';
import HistoryPage from './pages/HistoryPage';
import SettingsPage from './pages/SettingsPage';
import ModelsPage from './pages/ModelsPage';
import AiSettingsPage from './pages/AiSettingsPage';
import { SettingsRoute } from './settings/settings_parts';

// Pages loaded on first use: each is its own chunk.
const RecordingPage = lazy(() => import('./pages/RecordingPage'));
const ResultPage = lazy(() => import('./pages/ResultPage'));
const McpPage = lazy(() => import('./pages/McpPage'));
const ProfilePage = lazy(() => import('./pages/ProfilePage'));

export const routes: RouteObject[] = [
  {
    path: '/',
    element: <Layout />,
    children: [
      { index: true, element: <ImportPage /> },
      { path: 'tasks', element: <TasksPage /> },
      { path: 'recording', element: <RecordingPage /> },
      { path: 'history', element: <HistoryPage /> },
      { path: 'history/:taskId', element: <ResultPage /> },
      { path: 'mcp', element: <McpPage /> },
      { path: 'profile', element: <ProfilePage /> },
      {
        path: 'settings',
        element: <SettingsRoute />,
        children: [
          { index: true, element: <SettingsPage /> },
          { path: 'models', element: <ModelsPage /> },
          { path: 'ai/:providerId?', element: <AiSettingsPage /> },
          { path: '*', element: <Navigate to="/settings" replace /> },
        ],
      },
      { path: '*', element: <Navigate to="/" replace /> },
    ],
  },
];

export function createAppRouter(initialPath = '/') {
  return createMemoryRouter(routes, { initialEntries: [initialPath] });
}

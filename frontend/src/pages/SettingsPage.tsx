import { Placeholder } from './Placeholder';

export default function SettingsPage() {
  return <Placeholder ns="settings" testId="settings" />;
}

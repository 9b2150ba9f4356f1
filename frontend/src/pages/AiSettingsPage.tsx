import { Placeholder } from './Placeholder';

export default function AiSettingsPage() {
  return <Placeholder ns="byok" testId="ai-settings" />;
}

import { Placeholder } from './Placeholder';

export default function ModelsPage() {
  return <Placeholder ns="settings" titleKey="models.title" testId="models" />;
}

import { Placeholder } from './Placeholder';

export default function HistoryPage() {
  return <Placeholder ns="history" testId="history" />;
}

import { Placeholder } from './Placeholder';

export default function TasksPage() {
  return <Placeholder ns="tasks" testId="tasks" />;
}

import { Placeholder } from './Placeholder';

export default function RecordingPage() {
  return <Placeholder ns="recording" testId="recording" />;
}

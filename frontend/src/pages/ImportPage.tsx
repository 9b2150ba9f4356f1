import { Placeholder } from './Placeholder';

export default function ImportPage() {
  return <Placeholder ns="transcription" testId="import" />;
}

import { Placeholder } from './Placeholder';

export default function ResultPage() {
  return <Placeholder ns="transcription" titleKey="result.title" testId="result" />;
}

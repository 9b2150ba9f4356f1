import { Placeholder } from './Placeholder';

export default function ProfilePage() {
  return <Placeholder ns="account" testId="profile" />;
}

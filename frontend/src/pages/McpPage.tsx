import { Placeholder } from './Placeholder';

export default function McpPage() {
  return <Placeholder ns="mcp" testId="mcp" />;
}

export { AiMarkdown, type AiMarkdownProps } from './AiMarkdown';
export { OutlineNav } from './OutlineNav';

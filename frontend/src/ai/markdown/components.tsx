// Elements shared by both modes: links as buttons to the system browser, images as their
// alternative text, scrolling tables, read-only task boxes.
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { Components } from 'react-markdown';
import { errorText } from '../../services/command';
import { openUrl } from '../../services/platform';
import { toast } from '../../services/toast';

function Link({ href, children }: { href?: string; children?: ReactNode }) {
  // The URL hook has already dropped every target that is not a checked web address.
  if (!href) return <span>{children}</span>;
  return (
    <button
      type="button"
      role="link"
      className="ai-link"
      onClick={() => {
        openUrl(href).catch((err) => toast.error(errorText(err)));
      }}
    >
      {children}
    </button>
  );
}

function ImageText({ alt }: { alt?: string }) {
  const { t } = useTranslation('ai');
  return <span className="ai-image-alt">{alt ? alt : t('markdown.imageNotLoaded')}</span>;
}

export const sharedComponents: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  img: ({ alt }) => <ImageText alt={alt} />,
  table: ({ children }) => (
    <div className="ai-table-scroll">
      <table>{children}</table>
    </div>
  ),
  input: ({ type, checked }) =>
    type === 'checkbox' ? <input type="checkbox" checked={Boolean(checked)} disabled readOnly /> : null,
};

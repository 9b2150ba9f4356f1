/** A small turning ring in the current text colour. */
export function Spinner({ size = 12, label, testId }: { size?: number; label?: string; testId?: string }) {
  return (
    <span
      className="inline-block shrink-0 animate-spin rounded-full border-2 border-current border-t-transparent"
      style={{ width: size, height: size }}
      data-testid={testId}
      role={label ? 'status' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    />
  );
}

import { useId } from 'react';
import { useThemeStore } from '../theme/theme_store';

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface SelectProps {
  label: string;
  value: string;
  options: SelectOption[];
  placeholder?: string;
  disabled?: boolean;
  onChange: (value: string) => void;
  className?: string;
}

export function Select({ label, value, options, placeholder, disabled, onChange, className = '' }: SelectProps) {
  const id = useId();
  const scheme = useThemeStore((s) => s.resolvedTheme);
  return (
    <>
      <label htmlFor={id} className="sr-only">
        {label}
      </label>
      <select
        id={id}
        aria-label={label}
        value={value}
        disabled={disabled}
        style={{ colorScheme: scheme }}
        onChange={(e) => onChange(e.target.value)}
        className={`h-9 rounded-md border border-tk-line bg-tk-surface px-2 text-sm text-tk-fg ${className}`}
      >
        {placeholder !== undefined && (
          <option value="" disabled>
            {placeholder}
          </option>
        )}
        {options.map((o) => (
          <option key={o.value} value={o.value} disabled={o.disabled}>
            {o.label}
          </option>
        ))}
      </select>
    </>
  );
}

import type { ButtonHTMLAttributes } from 'react';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: 'primary' | 'secondary';
  size?: 'md' | 'sm';
}

export function Button({ variant = 'primary', size = 'md', className = '', type = 'button', ...rest }: ButtonProps) {
  const sizeClass = size === 'md' ? 'h-10 min-w-[72px] px-4 text-sm' : 'h-8 px-3 text-xs';
  const variantClass =
    variant === 'primary'
      ? 'bg-tk-primary text-white hover:opacity-90'
      : 'border border-tk-line text-tk-fg hover:bg-tk-hover';
  return (
    <button
      type={type}
      className={`inline-flex items-center justify-center gap-1 rounded-md font-medium transition disabled:cursor-not-allowed disabled:opacity-50 ${sizeClass} ${variantClass} ${className}`}
      {...rest}
    />
  );
}

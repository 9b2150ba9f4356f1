// An on/off switch. Two ways to report its state: a toggle button ("pressed") or a switch
// ("checked"); the settings page uses both, as their rows ask.
export interface SwitchProps {
  on: boolean;
  label: string;
  disabled?: boolean;
  reports?: 'pressed' | 'checked';
  onToggle?: () => void;
}

export function Switch({ on, label, disabled, reports = 'pressed', onToggle }: SwitchProps) {
  const state = reports === 'pressed' ? { 'aria-pressed': on } : { role: 'switch', 'aria-checked': on };
  return (
    <button
      type="button"
      {...state}
      aria-label={label}
      title={label}
      disabled={disabled}
      onClick={onToggle}
      className={`relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${
        on ? 'bg-tk-primary' : 'bg-tk-line'
      }`}
    >
      <span
        aria-hidden="true"
        className={`inline-block h-5 w-5 rounded-full bg-white shadow transition-transform ${on ? 'translate-x-[22px]' : 'translate-x-[2px]'}`}
      />
    </button>
  );
}

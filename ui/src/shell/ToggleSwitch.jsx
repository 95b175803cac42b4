// The on/off switch with its label; a disabled one only shows its state.
export function ToggleSwitch({ checked, onChange, label, title, disabled = false }) {
  const cls = ['toggle', checked && 'on', disabled && 'disabled'].filter(Boolean).join(' ');
  return (
    <label className={cls} title={title}>
      <input
        type="checkbox"
        checked={!!checked}
        disabled={disabled}
        onChange={(e) => onChange && onChange(e.target.checked)}
      />
      <span className="toggle-track">
        <span className="toggle-knob" />
      </span>
      <span className="toggle-label">{label}</span>
    </label>
  );
}

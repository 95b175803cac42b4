// The on/off switch with its label.
export function ToggleSwitch({ checked, onChange, label, title }) {
  return (
    <label className={checked ? 'toggle on' : 'toggle'} title={title}>
      <input
        type="checkbox"
        checked={!!checked}
        onChange={(e) => onChange && onChange(e.target.checked)}
      />
      <span className="toggle-track">
        <span className="toggle-knob" />
      </span>
      <span className="toggle-label">{label}</span>
    </label>
  );
}

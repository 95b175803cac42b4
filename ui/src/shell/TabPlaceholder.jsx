// Content of a tab whose screen is not in this build yet.
export function TabPlaceholder({ label }) {
  return <div className="center muted">{label}</div>;
}

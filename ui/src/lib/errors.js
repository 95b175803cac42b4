// The text shown to the user for a failure: the core's own text unchanged, an error's message,
// or the JSON text of anything else.
export function errorText(value) {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === 'object' && typeof value.message === 'string') return value.message;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

import { errorText } from './errors.js';

// The shell owns the toast; it registers its sink here while it is mounted. Outside the shell
// showToast does nothing.
let sink = null;

export function setToastSink(fn) {
  sink = fn;
  return () => {
    if (sink === fn) sink = null;
  };
}

export function showToast(text) {
  if (sink) sink(text);
}

// Awaits `action`; toasts `successText` (when given) on success and the failure's text on
// failure. A failure is never passed on: the caller goes on as after a success.
export async function runAction(action, successText) {
  try {
    await action();
    if (successText) showToast(successText);
  } catch (e) {
    showToast(errorText(e));
  }
}

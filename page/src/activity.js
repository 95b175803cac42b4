// The user's own use of the page: whether a trusted pointer, key, wheel or touch input came in the
// last USER_IDLE_MS. The script's own clicks and keys are not trusted and never count.

const USER_EVENTS = ['pointerdown', 'pointerup', 'keydown', 'wheel', 'touchstart', 'touchend'];
const USER_IDLE_MS = 20000;
let active = false;
let idleTimer = null;

function becameIdle() {
  idleTimer = null;
  active = false;
}

function onUserInput(ev) {
  if (!ev.isTrusted) return;
  active = true;
  if (idleTimer !== null) clearTimeout(idleTimer);
  idleTimer = setTimeout(becameIdle, USER_IDLE_MS);
}

// Registered when the script installs, before the busy overlay's blockers: input the overlay
// keeps from Zalo is still the user at work.
export function trackUserInput() {
  for (const type of USER_EVENTS) {
    window.addEventListener(type, onUserInput, { capture: true, passive: true });
  }
}

// True once the page has had no input from the user for a while (and before any input at all).
export function userIdle() {
  return !active;
}

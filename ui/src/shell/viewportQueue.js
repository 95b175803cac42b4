import { api } from '../lib/api.js';

// Placement calls for the Zalo web views go to the core one after another: each waits until the
// previous one has answered. Without this the core may apply a late "put away" of the account
// just left after the first rectangle of the account just shown, and park the new one.
let tail = Promise.resolve();

export function queueViewport(accountId, rect) {
  const call = tail.then(() => api.setZaloViewport(accountId, rect));
  tail = call.then(
    () => undefined,
    () => undefined,
  );
  return call;
}

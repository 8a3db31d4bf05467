// The main shell in a browser test: the stand-in's standing answers for a signed-in page, and
// the toasts it shows.
import { BRIDGE_READY } from './status.mjs';

// Options for `withPage` that open the main shell on `status`. `standing` adds or replaces
// standing answers; the other members go to `withPage` as they are.
export function shellOptions(status, { standing = {}, ...extra } = {}) {
  return {
    standing: {
      client_status: { result: status },
      client_bridge_restart: { result: BRIDGE_READY },
      client_bridge_status: { result: BRIDGE_READY },
      ...standing,
    },
    waitFor: '.app-shell',
    ...extra,
  };
}

// The texts of the toasts in view, oldest first.
export async function toastTexts(page) {
  return page.$$eval('.toast', (toasts) => toasts.map((toast) => toast.querySelector('.toast-text')?.textContent ?? toast.textContent));
}

// The newest toast's text, once one shows.
export async function lastToast(page) {
  await page.waitForSelector('.toast');
  return (await toastTexts(page)).at(-1);
}

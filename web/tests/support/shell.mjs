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

// Clicks the status strip's Cloud Sync once it takes a click: it ignores one while its icon
// turns, which goes on for a moment after its refresh has ended (under the page clock, the test
// moves the clock past that moment itself).
export async function clickCloudSync(page) {
  await page.waitForSelector('#btn-cloud-sync:not(.spinning)');
  await page.click('#btn-cloud-sync');
}

// Throwaway: screenshots of the inbox, a pop-up and the update banner.
import { startServePage, launchBrowser } from './support/browser.mjs';
import { NativeStandIn } from './support/native-stand-in.mjs';
import { signedIn, BRIDGE_READY, UPDATE_SETTLED } from './support/status.mjs';
const server = await startServePage();
const browser = await launchBrowser();
const msgs = [
  { id: 'm1', thread_id: null, title: 'Welcome to Velmorix', body: 'Your vaults are ready.\nConnect an app to start.', severity: 'info', sender: 'admin', popup: false, require_ack: false, acked: false, read: false, created_at: '2026-12-15T09:30:00Z' },
  { id: 'm2', thread_id: '3f2a9c1e-7b44-4d0a-9c55-0e8b1f2d3a4c', title: 'Scheduled maintenance', body: 'The service will be read-only on Saturday from 02:00 to 03:00 UTC.', severity: 'warning', sender: 'admin', popup: false, require_ack: true, acked: false, read: false, created_at: '2026-12-14T18:00:00Z' },
  { id: 'm3', thread_id: '3f2a9c1e-7b44-4d0a-9c55-0e8b1f2d3a4c', title: 'Thanks, noted', body: 'Will plan around it.', severity: 'info', sender: 'user', popup: false, require_ack: false, acked: false, read: true, created_at: '2026-12-14T18:30:00Z' },
  { id: 'm4', thread_id: null, title: 'Security notice', body: 'A new sign-in from a new device.', severity: 'urgent', sender: 'admin', popup: false, require_ack: true, acked: true, read: true, created_at: '' },
];
const offer = { update_available: true, latest_version: '1.2.7', release_notes: 'Faster vault unlock and a calmer inbox.', messages: msgs };
for (const [w, h] of [[1100, 780], [800, 600]]) {
  const ctx = await browser.newContext({ viewport: { width: w, height: h } });
  const page = await ctx.newPage();
  const standIn = await NativeStandIn.install(page, { standing: {
    client_status: { result: signedIn(offer) }, client_bridge_restart: { result: BRIDGE_READY }, client_bridge_status: { result: BRIDGE_READY },
    client_messages: { result: msgs }, client_check_update: { result: { id: 'rel_127' } }, client_download_update: { hold: 'dl' },
    client_update_telemetry_status: { result: { ...UPDATE_SETTLED, pending_recovery: true, warning: null } },
    client_acknowledge_message: { result: null },
  } });
  await page.goto(server.url);
  await page.waitForSelector('#update-banner');
  await page.waitForSelector('#update-confirmation-banner');
  const scroll = async (name) => console.log(name, w, await page.evaluate(() => [document.documentElement.scrollHeight <= innerHeight, document.documentElement.scrollWidth <= innerWidth, document.scrollingElement.scrollTop]));
  await page.screenshot({ path: `/tmp/inbox-shots/offer-${w}.png` }); await scroll('offer');
  await page.click('#btn-open-messages'); await page.waitForSelector('#drawer.open'); await page.waitForFunction(() => document.activeElement?.id === 'btn-drawer-close');
  await page.waitForTimeout(400);
  await page.screenshot({ path: `/tmp/inbox-shots/inbox-${w}.png` }); await scroll('inbox');
  await page.keyboard.press('Escape'); await page.waitForTimeout(400);
  await page.click('#btn-download-update'); await standIn.waitForHold('dl');
  await standIn.emit('update:progress', { release_id: 'rel_127', percent: 42, downloaded: 1, total: 2, status: 'downloading' });
  await page.screenshot({ path: `/tmp/inbox-shots/downloading-${w}.png` }); await scroll('downloading');
  await standIn.emit('update:progress', { release_id: 'rel_127', percent: 100, downloaded: 2, total: 2, status: 'verified' });
  await page.screenshot({ path: `/tmp/inbox-shots/verified-${w}.png` });
  await standIn.release('dl', { result: null });
  await page.waitForSelector('#btn-restart-update:not([hidden])');
  await page.screenshot({ path: `/tmp/inbox-shots/restart-${w}.png` }); await scroll('restart');
  await standIn.reply('client_message_popups', { result: [{ ...msgs[1], id: 'p1', popup: true, body: 'The service will be read-only on Saturday from 02:00 to 03:00 UTC.\n\nYour vaults stay readable; writes made by your AI apps will wait and retry.' }] });
  await page.click('#btn-open-messages');
  await page.waitForSelector('.modal-overlay'); await page.waitForTimeout(400);
  await page.screenshot({ path: `/tmp/inbox-shots/popup-ack-${w}.png` }); await scroll('popup');
  await ctx.close();
}
await browser.close(); server.child.kill();

import { launchBrowser, startServePage } from './tests/support/browser.mjs';
import { NativeStandIn } from './tests/support/native-stand-in.mjs';
import { signedOut, signedIn } from './tests/support/status.mjs';
const server = await startServePage();
const browser = await launchBrowser();
for (const [w, h] of [[1100, 780], [800, 600]]) {
  const shot = async (name, setup, opts = {}) => {
    const context = await browser.newContext({ viewport: { width: w, height: h } });
    const page = await context.newPage();
    const standIn = await NativeStandIn.install(page, opts);
    await page.goto(server.url);
    await setup(page, standIn);
    await page.waitForTimeout(400);
    const scroll = await page.evaluate(() => [document.documentElement.scrollHeight, innerHeight, document.documentElement.scrollWidth, innerWidth]);
    console.log(name, w, h, 'scroll', scroll);
    await page.screenshot({ path: `/tmp/shots/${name}-${w}.png` });
    await context.close();
  };
  await shot('splash', async (p) => p.waitForSelector('.splash'), { queued: { client_status: [{ hold: 'x' }] } });
  await shot('gate', async (p) => p.waitForSelector('.gate'), { standing: { client_deletion_status: { result: { available: true, complete: false, receipt: { receipt_id: 'del_42' } } } } });
  await shot('gate-down', async (p) => p.waitForSelector('.gate'), { standing: { client_status: { result: signedOut({ server_ok: false, server_error: 'error sending request' }) } } });
  await shot('terms', async (p) => { await p.waitForSelector('.gate'); await p.click('#btn-open-register'); await p.waitForSelector('#legal-accept'); });
  await shot('register', async (p) => { await p.waitForSelector('.gate'); await p.click('#btn-open-register'); await p.check('#legal-accept'); await p.click('#btn-legal-continue'); await p.waitForSelector('#auth-pin'); await p.fill('#auth-email', 'x'); await p.click('#btn-auth-submit'); });
  await shot('signin', async (p) => { await p.waitForSelector('.gate'); await p.click('#btn-open-signin'); await p.waitForSelector('#auth-passphrase'); }, { standing: { client_status: { result: signedOut({ can_sign_in_remembered: true, remembered_email: 'ada@example.invalid' }) } } });
  await shot('reset', async (p) => { await p.waitForSelector('.gate'); await p.click('#btn-open-signin'); await p.click('#btn-auth-forgot'); await p.waitForSelector('#forgot-pin'); });
  await shot('queue', async (p) => p.waitForSelector('.queue'), { standing: { client_status: { result: signedIn({ queued: true, queue_position: 3, queue_active: 40, queue_cap: 40 }) }, client_check_admission: { result: signedIn({ queued: true, queue_position: 3, queue_active: 40, queue_cap: 40 }) } } });
  await shot('toast', async (p) => { await p.waitForSelector('.gate'); await p.click('#btn-open-register'); await p.click('#btn-legal-continue'); await p.waitForSelector('.toast'); });
}
await browser.close();
server.child.kill();

// The page's native channel in a real browser: Debian's Chromium, driven by playwright-core, loads
// the embedded page from `velmor-harness serve-page` (the program's own serving step and header
// policy), with a stand-in for the WebKit script message handler `velmor` that records every
// message and answers as the program does.
//
// Environment: VELMOR_HARNESS (the harness executable); CHROMIUM (default /usr/bin/chromium).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

const harness = process.env.VELMOR_HARNESS;
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

function startServePage() {
  assert.ok(harness, 'VELMOR_HARNESS names the harness executable');
  const child = spawn(harness, ['serve-page'], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`serve-page exited with ${code}`)));
    lines.once('line', (line) => resolve({ child, url: JSON.parse(line).url }));
  });
}

// Installed before the page's scripts run. `replies` maps a command name to a JSON result or,
// under `error`, to an error text; window messages are answered with null.
function installNativeStandIn({ replies }) {
  window.__sent = [];
  const postMessage = async (message) => {
    window.__sent.push(message);
    if (message.kind === 'window') return null;
    const reply = replies[message.cmd];
    if (!reply) throw new Error(`command ${message.cmd} not found`);
    if ('error' in reply) throw new Error(reply.error);
    return reply.result;
  };
  window.webkit = { messageHandlers: { velmor: { postMessage } } };
}

const replies = {
  client_status: { result: { logged_in: true, email: 'ada@example.invalid', vaults: [] } },
  client_heartbeat: { error: 'Velmor could not reach the server. [retry_after: 30]' },
};

let server;
let browser;

before(async () => {
  server = await startServePage();
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic'],
  });
});

after(async () => {
  await browser?.close();
  server?.child.kill();
});

async function openPage({ native = true } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const violations = [];
  page.on('console', (message) => {
    if (message.type() === 'error') violations.push(message.text());
  });
  if (native) await page.addInitScript(installNativeStandIn, { replies });
  await page.goto(server.url);
  await page.waitForSelector('#status-line');
  // The channel module's address as the page itself loaded it.
  const eventModule = await page.evaluate(() =>
    performance.getEntriesByType('resource').map((entry) => entry.name).find((name) => /\/assets\/event-[0-9a-f]{8}\.js$/.test(name)));
  assert.ok(eventModule, 'the page loaded its event module');
  return { page, context, eventModule, violations };
}

describe('commands', () => {
  test('invoke resolves with the JSON result and rejects with the error text itself', async () => {
    const { page, context, eventModule } = await openPage();
    try {
      const outcome = await page.evaluate(async (moduleUrl) => {
        const { invoke } = await import(moduleUrl);
        const status = await invoke('client_status', { requestedGatewayUrl: null });
        let rejection;
        try {
          await invoke('client_heartbeat', { send: true });
        } catch (error) {
          rejection = error;
        }
        return { status, rejection, rejectionIsText: typeof rejection === 'string', sent: window.__sent };
      }, eventModule);
      assert.deepEqual(outcome.status, replies.client_status.result);
      assert.equal(outcome.rejection, 'Velmor could not reach the server. [retry_after: 30]');
      assert.equal(outcome.rejectionIsText, true);
      assert.deepEqual(outcome.sent.filter((m) => m.cmd !== 'client_status' || m.args.requestedGatewayUrl === null).slice(-2), [
        { kind: 'invoke', cmd: 'client_status', args: { requestedGatewayUrl: null } },
        { kind: 'invoke', cmd: 'client_heartbeat', args: { send: true } },
      ]);
      // The page's own start-up read the status through the same channel and shows it.
      await page.waitForFunction(() => document.getElementById('status-line').textContent.includes('ada@example.invalid'));
    } finally {
      await context.close();
    }
  });

  test('without the native side the page is a preview and invoke refuses', async () => {
    const { page, context, eventModule } = await openPage({ native: false });
    try {
      const outcome = await page.evaluate(async (moduleUrl) => {
        const { invoke, isNativePresent } = await import(moduleUrl);
        let rejection;
        await invoke('client_status').catch((error) => {
          rejection = error;
        });
        return { present: isNativePresent(), rejection };
      }, eventModule);
      assert.equal(outcome.present, false);
      assert.equal(typeof outcome.rejection, 'string');
      assert.equal(await page.textContent('#status-line'), 'Preview');
    } finally {
      await context.close();
    }
  });
});

describe('events', () => {
  test('listen receives emitted events until unlistened; unknown names and throwing listeners are contained', async () => {
    const { page, context, eventModule } = await openPage();
    try {
      const received = await page.evaluate(async (moduleUrl) => {
        const { listen } = await import(moduleUrl);
        const got = [];
        const stop = listen('bridge:error', (event) => got.push(['first', event]));
        listen('bridge:error', () => {
          throw new Error('a broken listener');
        });
        listen('bridge:error', (event) => got.push(['second', event.payload]));
        window.__VELMOR_IPC__.emit('nobody:listens', 1);
        window.__VELMOR_IPC__.emit('bridge:error', 'pipe busy');
        stop();
        window.__VELMOR_IPC__.emit('bridge:error', { code: 2 });
        return got;
      }, eventModule);
      assert.deepEqual(received, [
        ['first', { event: 'bridge:error', payload: 'pipe busy' }],
        ['second', 'pipe busy'],
        ['second', { code: 2 }],
      ]);
    } finally {
      await context.close();
    }
  });
});

describe('content security policy', () => {
  test('a fetch to the page origin or any other is refused while commands still work', async () => {
    const { page, context, eventModule } = await openPage();
    try {
      const outcome = await page.evaluate(async (moduleUrl) => {
        const { invoke } = await import(moduleUrl);
        const attempt = async (url) => {
          try {
            await fetch(url);
            return 'fetched';
          } catch (error) {
            return 'refused';
          }
        };
        return {
          own: await attempt('/index.html'),
          absoluteOwn: await attempt(location.origin + '/'),
          other: await attempt('http://127.0.0.1:9/'),
          status: await invoke('client_status', {}),
        };
      }, eventModule);
      assert.deepEqual(outcome, {
        own: 'refused',
        absoluteOwn: 'refused',
        other: 'refused',
        status: replies.client_status.result,
      });
    } finally {
      await context.close();
    }
  });

  test('the page loads its scripts, style and logo under the header policy with no violation', async () => {
    const { page, context, violations } = await openPage();
    try {
      await page.waitForFunction(() => document.querySelector('.titlebar-logo')?.complete);
      const state = await page.evaluate(() => ({
        logoWidth: document.querySelector('.titlebar-logo').naturalWidth,
        background: getComputedStyle(document.body).backgroundColor,
      }));
      assert.deepEqual(state, { logoWidth: 128, background: 'rgb(13, 15, 21)' });
      assert.deepEqual(violations, []);
    } finally {
      await context.close();
    }
  });
});

describe('window operations', () => {
  test('the title bar buttons and the drag region send window messages; controls do not drag', async () => {
    const { page, context } = await openPage();
    try {
      const windowMessages = () => page.evaluate(() => window.__sent.filter((m) => m.kind === 'window'));
      const title = page.locator('.titlebar-title');
      await title.click();
      await page.click('#btn-window-minimize');
      await title.dblclick();
      await title.click({ button: 'right' });
      await page.click('#btn-window-close');
      await page.locator('.titlebar').dispatchEvent('mousedown', { button: 1, detail: 1 });
      assert.deepEqual(await windowMessages(), [
        { kind: 'window', action: 'start_dragging', value: null },
        { kind: 'window', action: 'minimize', value: null },
        { kind: 'window', action: 'start_dragging', value: null },
        { kind: 'window', action: 'toggle_maximize', value: null },
        { kind: 'window', action: 'close', value: null },
      ]);
      const calls = await page.evaluate(async () => {
        const moduleUrl = performance.getEntriesByType('resource').map((e) => e.name).find((n) => /\/assets\/window-[0-9a-f]{8}\.js$/.test(n));
        const { appWindow } = await import(moduleUrl);
        window.__sent.length = 0;
        await appWindow.setFullscreen(1);
        await appWindow.setTitle('Velmorix');
        await appWindow.isFullscreen();
        await appWindow.maximize();
        return window.__sent;
      });
      assert.deepEqual(calls, [
        { kind: 'window', action: 'set_fullscreen', value: true },
        { kind: 'window', action: 'set_title', value: 'Velmorix' },
        { kind: 'window', action: 'is_fullscreen', value: null },
        { kind: 'window', action: 'maximize', value: null },
      ]);
    } finally {
      await context.close();
    }
  });
});

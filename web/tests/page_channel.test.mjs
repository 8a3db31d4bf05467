// The page's native channel in a real browser: Debian's Chromium loads the embedded page from
// `velmor-harness serve-page` (the program's own serving step and header policy), with the
// stand-in of the WebKit script message handler `velmor` from tests/support.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { usePageServer, withPage } from './support/browser.mjs';

const shared = usePageServer();

// The address of one of the page's modules, as the page itself loaded it.
function moduleUrl(page, prefix) {
  return page.evaluate((name) => {
    const pattern = new RegExp(`/assets/${name}-[0-9a-f]{8}\\.js$`);
    return performance.getEntriesByType('resource').map((entry) => entry.name).find((url) => pattern.test(url));
  }, prefix);
}

describe('commands', () => {
  test('invoke resolves with the JSON result and rejects with the error text itself', async () => {
    await withPage(shared, {}, async ({ page, standIn }) => {
      await standIn.reply('client_heartbeat', { error: 'Velmor could not reach the server. [retry_after: 30]' });
      const eventModule = await moduleUrl(page, 'event');
      assert.ok(eventModule, 'the page loaded its event module');
      await standIn.clearCalls();
      const outcome = await page.evaluate(async (url) => {
        const { invoke } = await import(url);
        const availability = await invoke('client_registration_availability', { email: 'a@b.invalid', username: 'a' }).catch((e) => e);
        let rejection;
        try {
          await invoke('client_heartbeat', { send: true });
        } catch (error) {
          rejection = error;
        }
        return { availability, rejection, rejectionIsText: typeof rejection === 'string' };
      }, eventModule);
      assert.equal(outcome.availability, 'command client_registration_availability not found');
      assert.equal(outcome.rejection, 'Velmor could not reach the server. [retry_after: 30]');
      assert.equal(outcome.rejectionIsText, true);
      const calls = (await standIn.calls()).filter((call) => call.cmd !== 'client_bridge_status');
      assert.deepEqual(calls.slice(0, 2), [
        { cmd: 'client_registration_availability', args: { email: 'a@b.invalid', username: 'a' } },
        { cmd: 'client_heartbeat', args: { send: true } },
      ]);
    });
  });

  test('the page starts by reading the status, the deletion state and the bridge, then shows the gate', async () => {
    await withPage(shared, { waitFor: '.gate' }, async ({ page, standIn }) => {
      await standIn.waitForCalls('client_bridge_restart');
      const first = (await standIn.calls()).slice(0, 4);
      assert.deepEqual(
        first.map((call) => call.cmd).sort(),
        ['client_bridge_restart', 'client_bridge_status', 'client_deletion_status', 'client_status'],
      );
      for (const call of first) assert.deepEqual(call.args, call.cmd === 'client_heartbeat' ? { send: false } : {}, call.cmd);
      assert.equal(await page.textContent('#connection-headline'), 'Connected to Velmorix');
    });
  });
});

describe('load', () => {
  test('a cold load reaches the gate (printed, not a limit)', async () => {
    await withPage(shared, { waitFor: '.gate' }, async ({ page }) => {
      const timing = await page.evaluate(() => {
        const [navigation] = performance.getEntriesByType('navigation');
        return { gateAt: window.__gateShownAt, documentComplete: navigation.loadEventEnd };
      });
      console.log(`cold load: gate shown ${timing.gateAt.toFixed(1)} ms after navigation start, document complete at ${timing.documentComplete.toFixed(1)} ms`);
      assert.ok(timing.gateAt > 0);
    });
  });
});

describe('events', () => {
  test('listen receives emitted events until unlistened; unknown names and throwing listeners are contained', async () => {
    await withPage(shared, {}, async ({ page }) => {
      const eventModule = await moduleUrl(page, 'event');
      const received = await page.evaluate(async (url) => {
        const { listen } = await import(url);
        const got = [];
        const stop = listen('test:event', (event) => got.push(['first', event]));
        listen('test:event', () => {
          throw new Error('a broken listener');
        });
        listen('test:event', (event) => got.push(['second', event.payload]));
        window.__VELMOR_IPC__.emit('nobody:listens', 1);
        window.__VELMOR_IPC__.emit('test:event', 'pipe busy');
        stop();
        window.__VELMOR_IPC__.emit('test:event', { code: 2 });
        return got;
      }, eventModule);
      assert.deepEqual(received, [
        ['first', { event: 'test:event', payload: 'pipe busy' }],
        ['second', 'pipe busy'],
        ['second', { code: 2 }],
      ]);
    });
  });
});

describe('content security policy', () => {
  test('a fetch to the page origin or any other is refused while commands still work', async () => {
    await withPage(shared, {}, async ({ page }) => {
      const eventModule = await moduleUrl(page, 'event');
      const outcome = await page.evaluate(async (url) => {
        const { invoke } = await import(url);
        const attempt = async (target) => {
          try {
            await fetch(target);
            return 'fetched';
          } catch {
            return 'refused';
          }
        };
        return {
          own: await attempt('/index.html'),
          absoluteOwn: await attempt(location.origin + '/'),
          other: await attempt('http://127.0.0.1:9/'),
          heartbeat: await invoke('client_heartbeat', { send: false }),
        };
      }, eventModule);
      assert.deepEqual(outcome, { own: 'refused', absoluteOwn: 'refused', other: 'refused', heartbeat: true });
    });
  });

  test('the page loads its bundle, style sheet and logos under the header policy with no violation', async () => {
    await withPage(shared, { waitFor: '.gate' }, async ({ page }) => {
      await page.evaluate(() => {
        window.__violations = [];
        document.addEventListener('securitypolicyviolation', (event) => window.__violations.push(event.violatedDirective));
      });
      await page.waitForFunction(() => document.querySelector('.gate-logo')?.complete);
      const state = await page.evaluate(() => ({
        logoWidth: document.querySelector('.gate-logo').naturalWidth,
        sheets: document.styleSheets.length,
        scripts: performance.getEntriesByType('resource').filter((entry) => entry.name.endsWith('.js')).length,
        violations: window.__violations,
      }));
      assert.deepEqual(state, { logoWidth: 128, sheets: 1, scripts: 3, violations: [] });
    });
  });
});

describe('window operations', () => {
  test('the title bar buttons and the drag region send window messages; controls do not drag', async () => {
    await withPage(shared, { waitFor: '.gate' }, async ({ page, standIn }) => {
      const title = page.locator('.titlebar-title');
      // A click alone moves nothing; a press that moves moves the window, once.
      await title.click();
      const box = await title.boundingBox();
      await page.mouse.move(box.x + 5, box.y + 5);
      await page.mouse.down();
      await page.mouse.move(box.x + 6, box.y + 6);
      await page.mouse.move(box.x + 25, box.y + 8);
      await page.mouse.move(box.x + 45, box.y + 9);
      await page.mouse.up();
      await page.click('#btn-win-min');
      // A double click maximizes, without a move in between.
      await title.dblclick();
      await title.click({ button: 'right' });
      await page.click('#btn-win-max');
      await page.click('#btn-win-close');
      await page.locator('.titlebar').dispatchEvent('mousedown', { button: 1, detail: 1 });
      await page.locator('.titlebar').dispatchEvent('dblclick', { button: 1, detail: 2 });
      await page.locator('#btn-win-min').dblclick();
      await page.keyboard.press('F11');
      await page.waitForFunction(() => window.__standIn.windowCalls.some((call) => call.action === 'set_fullscreen'));
      assert.deepEqual(await standIn.windowCalls(), [
        { action: 'start_dragging', value: null },
        { action: 'minimize', value: null },
        { action: 'toggle_maximize', value: null },
        { action: 'toggle_maximize', value: null },
        { action: 'close', value: null },
        { action: 'minimize', value: null },
        { action: 'minimize', value: null },
        { action: 'is_fullscreen', value: null },
        { action: 'set_fullscreen', value: true },
      ]);
    });
  });
});

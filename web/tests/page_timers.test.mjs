// The page core's timers under Playwright's clock: the status refresh and its back-off, the
// message poll's back-off, the bridge-status poll, the in-flight guard and the bridge events.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { usePageServer, withPage } from './support/browser.mjs';
import { BRIDGE_READY, signedIn, signedOut } from './support/status.mjs';

const shared = usePageServer();
const START = Date.parse('2026-12-16T12:00:00Z');

function gaps(times) {
  return times.slice(1).map((time, i) => time - times[i]);
}

// Each gap is the planned delay plus up to a fifth.
function assertJittered(actual, planned) {
  assert.equal(actual.length, planned.length, `${actual} against ${planned}`);
  actual.forEach((gap, i) => {
    assert.ok(gap >= planned[i] && gap <= Math.round(planned[i] * 1.2), `gap ${i}: ${gap} for ${planned[i]} (${actual})`);
  });
}

async function runInSteps(page, total, step = 1000) {
  for (let done = 0; done < total; done += step) await page.clock.runFor(step);
}

describe('status refresh', () => {
  test('a failing first load shows the gate and retries after 2, 4, 8 … at most 60 seconds, plus up to a fifth', async () => {
    const down = { error: 'error sending request for url (http://127.0.0.1:9/api/v1/health)' };
    await withPage(shared, { clock: START, standing: { client_status: down }, waitFor: '.gate' }, async ({ page, standIn }) => {
      assert.equal(await page.textContent('.conn-pill'), 'Connection issue');
      await runInSteps(page, 400000);
      const times = await standIn.callTimes('client_status');
      const planned = [2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000];
      assertJittered(gaps(times).slice(0, planned.length), planned);
      assert.equal(await page.textContent('#connection-headline'), 'Connection paused');
    });
  });

  test('a retry never comes before the retry-after of the status text', async () => {
    const busy = signedOut({ server_ok: false, server_error: 'Server is busy [retry_after: 45]' });
    await withPage(shared, { clock: START, standing: { client_status: { result: busy } }, waitFor: '.gate' }, async ({ page, standIn }) => {
      await runInSteps(page, 250000);
      const planned = [45000, 45000, 45000, 45000];
      assertJittered(gaps(await standIn.callTimes('client_status')).slice(0, 4), planned);
    });
  });

  test('a refresh while one is in flight does nothing; a signed-in account refreshes every minute', async () => {
    await withPage(shared, { clock: START, standing: { client_status: { result: signedIn() }, client_bridge_restart: { result: BRIDGE_READY } }, waitFor: '.app-shell' }, async ({ page, standIn }) => {
      const before = (await standIn.calls('client_status')).length;
      await standIn.reply('client_status', { hold: 'slow' });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await standIn.waitForHold('slow');
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      assert.equal((await standIn.calls('client_status')).length, before + 1);
      // Focus also asks for a heartbeat now.
      assert.deepEqual((await standIn.argsOf('client_heartbeat')).filter((args) => args.send), [{ send: true }, { send: true }, { send: true }]);
      await standIn.release('slow', { result: signedIn() });
      await standIn.clearCalls();
      await runInSteps(page, 180000, 5000);
      const times = await standIn.callTimes('client_status');
      assert.deepEqual(gaps(times), [60000, 60000]);
      // The heartbeat chain asks without sending, every 30 to 36 s.
      assert.ok((await standIn.argsOf('client_heartbeat')).every((args) => args.send === false));
      assertJittered(gaps(await standIn.callTimes('client_heartbeat')).slice(0, 3), [30000, 30000, 30000]);
    });
  });

  test('the one-minute refresh waits while a dialog is open; the ten-minute one does not', async () => {
    await withPage(shared, { clock: START, standing: { client_bridge_restart: { result: BRIDGE_READY } }, waitFor: '.gate' }, async ({ page, standIn }) => {
      // A dialog opened at the gate stays open while a refresh finds the account signed in.
      await page.click('#btn-open-signin');
      await page.waitForSelector('.modal-overlay');
      await standIn.standing('client_status', { result: signedIn() });
      await standIn.emit('bridge:error', 'pipe busy');
      await page.waitForSelector('.app-shell', { state: 'attached' });
      assert.equal(await page.locator('.modal-overlay').count(), 1);
      await standIn.clearCalls();
      await runInSteps(page, 600000, 10000);
      assert.deepEqual((await standIn.callTimes('client_status')).map((time) => time - START), [600000]);
      await page.click('#btn-close-modal');
      await runInSteps(page, 60000, 10000);
      assert.equal((await standIn.callTimes('client_status')).length, 2);
    });
  });
});

describe('message poll', () => {
  test('waits at least the retry-after, and 300 s plus up to a fifth from the fifth failure on', async () => {
    await withPage(shared, {
      clock: START,
      standing: {
        client_status: { result: signedIn() },
        client_bridge_restart: { result: BRIDGE_READY },
        client_messages: { error: 'command client_messages not found' },
      },
      queued: { client_messages: [{ error: 'Too many requests [retry_after: 120]' }] },
      waitFor: '.app-shell',
    }, async ({ page, standIn }) => {
      await runInSteps(page, 1700000, 10000);
      const times = await standIn.callTimes('client_messages');
      // After failure n (1-based) the next poll waits 15 s × 2^n, at least the retry-after, at most 300 s.
      const planned = [120000, 60000, 120000, 240000, 300000, 300000];
      assertJittered(gaps(times).slice(0, planned.length), planned);
      assert.deepEqual(await standIn.calls('client_message_popups'), [], 'pop-ups are asked for only after the messages');
    });
  });

  test('a successful poll repeats every 15 s plus up to a fifth', async () => {
    await withPage(shared, { clock: START, standing: { client_status: { result: signedIn() }, client_bridge_restart: { result: BRIDGE_READY } }, waitFor: '.app-shell' }, async ({ page, standIn }) => {
      await runInSteps(page, 100000);
      const times = await standIn.callTimes('client_messages');
      assertJittered(gaps(times).slice(0, 4), [15000, 15000, 15000, 15000]);
      assert.equal((await standIn.calls('client_message_popups')).length, times.length);
    });
  });
});

describe('bridge', () => {
  test('the bridge status is polled at start and every 15 s, and on bridge:started', async () => {
    await withPage(shared, { clock: START, waitFor: '.gate' }, async ({ page, standIn }) => {
      await page.clock.runFor(45000);
      const times = await standIn.callTimes('client_bridge_status');
      assert.deepEqual(times.map((time) => time - START), [0, 15000, 30000, 45000]);
      assert.deepEqual((await standIn.argsOf('client_bridge_status'))[0], {});
      await standIn.emit('bridge:started', null);
      await standIn.waitForCalls('client_bridge_status', 5);
    });
  });

  test('bridge:error toasts only when the bridge was ready, and refreshes the status', async () => {
    await withPage(shared, {
      clock: START,
      standing: { client_status: { result: signedIn() }, client_bridge_restart: { result: BRIDGE_READY }, client_bridge_status: { result: BRIDGE_READY } },
      waitFor: '.app-shell',
    }, async ({ page, standIn }) => {
      await standIn.waitForCalls('client_bridge_status');
      const before = (await standIn.calls('client_status')).length;
      await standIn.standing('client_bridge_restart', { error: 'The local MCP bridge listener is not running.' });
      await standIn.emit('bridge:error', 'pipe busy');
      await page.waitForSelector('.toast.error');
      // The page's own text, as written.
      assert.equal(await page.textContent('.toast.error .toast-text'), 'The local connection stopped. Velmorix is checking it again.');
      await standIn.waitForCalls('client_status', before + 1);
      // Not ready any more: a second error refreshes without a toast.
      await page.clock.runFor(7300);
      await page.waitForFunction(() => !document.querySelector('.toast'));
      await standIn.emit('bridge:error', 'pipe busy again');
      await standIn.waitForCalls('client_status', before + 2);
      assert.equal(await page.locator('.toast').count(), 0);
    });
  });
});

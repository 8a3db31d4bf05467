// The window off the happy path, in a real browser against the stand-in of the native side: a
// refused sign-in, a service outage while signed in, a session that ends, the admission queue
// until it admits, the title bar on every screen, the gate that checks the service again by
// itself, preview mode, the refresh after a new assistant connection and the update banner's
// line for a release check that failed.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { usePageServer, withPage } from './support/browser.mjs';
import { BRIDGE_READY, signedIn, signedOut } from './support/status.mjs';
import { clickCloudSync, lastToast, shellOptions, toastTexts } from './support/shell.mjs';
import { dialogSettled } from './support/dialog.mjs';

const shared = usePageServer();

const START = Date.parse('2026-12-16T12:00:00Z');
const SESSION_ENDED = 'Your session ended. Sign in again to continue.';

async function openSignIn(page) {
  await page.click('#btn-open-signin');
  await page.waitForSelector('#auth-passphrase');
  await dialogSettled(page);
}

async function stripSyncText(page) {
  return page.textContent('#strip-sync-text');
}

describe('a refused sign-in', () => {
  test('the service’s reason, or the page’s own line, shows under the password field; nothing is toasted', async () => {
    // The raw texts and what the field shows: the service's message without its code.
    const refusals = [
      ['Invalid email or password [code: INVALID_CREDENTIALS] [request_id: r-9]', 'Invalid email or password'],
      ['The email or password is not right. Check them and try again.', 'The email or password is not right. Check them and try again.'],
    ];
    await withPage(shared, { waitFor: '.gate' }, async ({ page, standIn }) => {
      await openSignIn(page);
      for (const [text, shown] of refusals) {
        await standIn.reply('client_login', { error: text });
        await page.fill('#auth-email', 'ada@example.invalid');
        await page.fill('#auth-passphrase', 'not the password');
        await page.click('#btn-auth-submit');
        await page.waitForFunction((wanted) => document.getElementById('auth-passphrase-error')?.textContent === wanted, shown);
        assert.equal(await page.getAttribute('#auth-passphrase', 'aria-invalid'), 'true');
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'auth-passphrase');
        assert.equal(await page.isEnabled('#btn-auth-submit'), true);
      }
      assert.deepEqual(await toastTexts(page), []);
      // A failure of another kind is still a toast.
      await standIn.reply('client_login', { error: 'This sign-in was cancelled by a newer account action.' });
      await page.click('#btn-auth-submit');
      assert.equal(await lastToast(page), 'This sign-in was cancelled by a newer account action.');
    });
  });
});

describe('an outage while signed in', () => {
  test('the shell stays with the last known vaults and routes and the connection issue in the strip', async () => {
    const route = { app_id: 'route_claude_1', display_name: 'Claude', client_name: 'claude-ai', client_version: '1', assigned_vault_id: 'vault-1', first_seen_unix: 1, last_seen_unix: 2, request_count: 3, last_method: 'tools/call', pinned: true };
    const known = signedIn({ app_routes: [route], vaults: [{ id: 'vault-1', user_vault_id: 'primary', name: 'Research notes', locked: false, locked_reason: '' }] });
    // What the native side answers while the service is down: still signed in, nothing known.
    const outage = signedIn({
      server_ok: false,
      server_error: 'Account state could not be verified: http://127.0.0.1:9/api/v1/me: could not open a connection to the server: Couldn’t connect to server',
      vaults: [],
      open_vault_ids: [],
      app_routes: [],
      username: 'ada@example.invalid',
      has_passcode: false,
    });
    await withPage(shared, shellOptions(known), async ({ page, standIn }) => {
      assert.equal(await stripSyncText(page), 'Cloud Sync Connected');
      await standIn.standing('client_status', { result: outage });
      await page.click('#btn-cloud-sync');
      await page.waitForFunction(() => document.getElementById('strip-sync-text')?.textContent === 'Cloud Sync Disconnected');
      assert.equal(await page.locator('.gate').count(), 0);
      assert.equal(await page.locator('.app-shell').count(), 1);
      assert.match(await page.textContent('#view'), /Claude/);
      await page.click('[data-nav="vaults"]');
      await page.waitForSelector('.vault-card');
      assert.match(await page.textContent('#view'), /Research notes/);
      // The transport text names the connection, so the toast reads plainly.
      assert.equal(await lastToast(page), 'Cloud sync failed: Velmor could not reach the server. Check your connection and try again.');

      // The service answers again: everything comes from the fresh status.
      await standIn.standing('client_status', { result: known });
      await clickCloudSync(page);
      await page.waitForFunction(() => document.getElementById('strip-sync-text')?.textContent === 'Cloud Sync Connected');
    });
  });

  test('a refresh that ends the session shows the gate and why, not a success toast', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await standIn.standing('client_status', { result: signedOut({ server_error: 'Account state could not be verified: Your account could not be verified. Sign in again to continue.' }) });
      await page.click('#btn-cloud-sync');
      await page.waitForSelector('.gate');
      await page.waitForSelector('.toast');
      assert.deepEqual(await toastTexts(page), [SESSION_ENDED]);
      assert.equal(await page.textContent('#connection-detail'), 'Velmorix is reachable. Sign in or create an account to open your vaults.');
      // The toast goes; the gate still says why.
      await page.waitForSelector('.toast', { state: 'detached' });
      assert.equal(await page.textContent('#gate-session-notice'), SESSION_ENDED);
    });
  });
});

describe('a saved sign-in that the service refuses at start', () => {
  // What the native side answers when the stored session is refused: signed out, the account
  // state's failure kept.
  const refusedAtStart = signedOut({
    remembered_email: 'ada@example.invalid',
    server_error: 'Account state could not be verified: Your account could not be verified. Sign in again to continue. [code: TOKEN_REVOKED]',
  });

  test('the gate says the session ended, through re-renders, until the user signs in', async () => {
    const options = {
      standing: { client_status: { result: refusedAtStart }, client_bridge_restart: { result: BRIDGE_READY }, client_bridge_status: { result: BRIDGE_READY } },
      waitFor: '.gate',
    };
    await withPage(shared, options, async ({ page, standIn }) => {
      assert.equal(await page.textContent('#gate-session-notice'), SESSION_ENDED);
      assert.equal(await page.getAttribute('#gate-session-notice', 'role'), 'status');
      // A refresh and a dialog opened and closed leave it.
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await openSignIn(page);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.equal(await page.textContent('#gate-session-notice'), SESSION_ENDED);
      // Signed in, then out on purpose: the gate has nothing to explain.
      await standIn.standing('client_status', { result: signedIn() });
      await standIn.reply('client_login', { result: signedIn() });
      await openSignIn(page);
      await page.fill('#auth-email', 'ada@example.invalid');
      await page.fill('#auth-passphrase', 'the password');
      await page.click('#btn-auth-submit');
      await page.waitForSelector('.app-shell');
      await standIn.standing('client_logout', { result: { server_revoked: true, warning: '' } });
      await standIn.standing('client_status', { result: signedOut() });
      await page.click('#btn-nav-signout');
      await page.click('#btn-confirm-signout');
      await page.waitForSelector('.gate');
      assert.equal(await page.locator('#gate-session-notice').count(), 0);
    });
  });

  test('a start without a stored sign-in, or with one the service could not be asked about, shows no such line', async () => {
    for (const status of [signedOut(), signedOut({ server_ok: false, server_error: 'http://127.0.0.1:9/health: could not open a connection to the server' })]) {
      await withPage(shared, { standing: { client_status: { result: status } }, waitFor: '.gate' }, async ({ page }) => {
        assert.equal(await page.locator('#gate-session-notice').count(), 0);
      });
    }
  });
});

describe('the gate', () => {
  test('signed out and reachable, the connected line invites a sign-in; after a sign-out it says so again', async () => {
    await withPage(shared, { waitFor: '.gate' }, async ({ page }) => {
      assert.equal(await page.textContent('#connection-headline'), 'Connected to Velmorix');
      assert.equal(await page.textContent('#connection-detail'), 'Velmorix is reachable. Sign in or create an account to open your vaults.');
    });
    await withPage(shared, shellOptions(signedIn(), { standing: { client_logout: { result: { server_revoked: true, warning: '' } } } }), async ({ page, standIn }) => {
      await standIn.standing('client_status', { result: signedOut() });
      await page.click('#btn-nav-signout');
      await page.click('#btn-confirm-signout');
      await page.waitForSelector('.gate');
      assert.equal(await page.textContent('#connection-detail'), 'Velmorix is reachable. Sign in or create an account to open your vaults.');
      assert.deepEqual(await toastTexts(page), ['Signed out'], 'a sign-out is no ended session');
    });
  });

  test('a connection issue that no refresh looks at again is checked on the retry schedule', async () => {
    // The heartbeat marks the service unreachable while a dialog holds the focus refresh back;
    // the account is then deleted, and the gate shows that issue.
    const standing = {
      client_heartbeat: { result: false },
      client_delete_account: { result: { receipt: { receipt_id: 'del_1' }, local_warning: '' } },
    };
    // Under the page clock the gate's connection issue stays until the clock reaches the retry.
    await withPage(shared, shellOptions(signedIn(), { standing, clock: START }), async ({ page, standIn }) => {
      await page.click('[data-nav="settings"]');
      await page.click('#btn-account-delete');
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.waitForFunction(() => document.getElementById('strip-sync-text')?.textContent === 'Cloud Sync Disconnected');
      await page.fill('#rights-account-passphrase', 'account password');
      await page.check('#rights-delete-confirm');
      await page.click('#btn-rights-confirm');
      await page.waitForSelector('#btn-check-deletion-status');
      await standIn.standing('client_status', { result: signedOut() });
      await page.keyboard.press('Escape');
      await page.click('[data-nav="overview"]');
      await page.waitForSelector('.gate');
      assert.equal(await page.isDisabled('#btn-open-signin'), true);
      const before = (await standIn.calls('client_status')).length;
      // The retry comes after 2 to 2.4 s and finds the service answering.
      await page.clock.runFor(1900);
      assert.equal(await page.isDisabled('#btn-open-signin'), true);
      await page.clock.runFor(600);
      await page.waitForSelector('#btn-open-signin:not([disabled])');
      assert.equal(await page.isEnabled('#btn-open-register'), true);
      assert.ok((await standIn.calls('client_status')).length > before);
    });
  });
});

describe('the admission queue', () => {
  test('a refresh keeps the queue screen and its poll until an admission check admits; the screen has its title bar and sign-out', async () => {
    const queued = signedIn({ queued: true, queue_position: 3, queue_active: 40, queue_cap: 40 });
    const notQueued = signedIn();
    await withPage(shared, shellOptions(queued, { waitFor: '.queue', standing: { client_check_admission: { result: queued } } }), async ({ page, standIn }) => {
      assert.equal(await page.locator('.titlebar #btn-win-close').count(), 1);
      assert.equal(await page.locator('.queue #btn-signout').count(), 1);
      // The status refresh knows nothing of the queue.
      await standIn.standing('client_status', { result: notQueued });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await standIn.waitForCalls('client_status', 2);
      await standIn.waitForCalls('client_check_admission', 1);
      assert.equal(await page.locator('.queue').count(), 1);
      assert.equal(await page.textContent('.queue-number'), '#3');
      assert.equal(await page.locator('.app-shell').count(), 0);
      // The admission check lets the account in.
      await standIn.standing('client_check_admission', { result: notQueued });
      await page.waitForSelector('.app-shell', { timeout: 12000 });
    });
  });

  test('the queue screen offers sign-out', async () => {
    const queued = signedIn({ queued: true, queue_position: 1, queue_active: 2, queue_cap: 2 });
    const standing = { client_check_admission: { result: queued }, client_logout: { result: { server_revoked: true, warning: '' } } };
    await withPage(shared, shellOptions(queued, { waitFor: '.queue', standing }), async ({ page, standIn }) => {
      await standIn.standing('client_status', { result: signedOut() });
      await page.click('.queue #btn-signout');
      await page.click('#btn-confirm-signout');
      await page.waitForSelector('.gate');
      assert.deepEqual(await standIn.argsOf('client_logout'), [{ allDevices: false }]);
    });
  });
});

describe('the title bar', () => {
  test('the splash has it; the inbox drawer opens below it', async () => {
    await withPage(shared, { queued: { client_status: [{ hold: 'first' }] }, waitFor: '.splash' }, async ({ page, standIn }) => {
      assert.equal(await page.locator('.titlebar[data-drag-region] #btn-win-min').count(), 1);
      await page.click('#btn-win-close');
      assert.deepEqual(await standIn.windowCalls(), [{ action: 'close', value: null }]);
      await standIn.waitForHold('first');
      await standIn.release('first', { result: signedOut() });
      await page.waitForSelector('.gate');
    });
    await withPage(shared, shellOptions(signedIn()), async ({ page }) => {
      await page.click('#btn-open-messages');
      await page.waitForSelector('.drawer.open');
      await page.waitForFunction(() => document.querySelector('.drawer').getBoundingClientRect().left < window.innerWidth - 100);
      const titlebar = await page.locator('.titlebar').boundingBox();
      const drawer = await page.locator('.drawer').boundingBox();
      assert.ok(drawer.y >= titlebar.y + titlebar.height - 0.5, `the drawer starts at ${drawer.y}`);
      // The window buttons stay in reach.
      await page.click('#btn-win-min');
    });
  });
});

describe('preview mode', () => {
  test('every command is answered by the demo account until the strip’s sign-in leaves it', async () => {
    await withPage(shared, { waitFor: '.gate' }, async ({ page, standIn }) => {
      await page.click('#btn-preview-switchboard');
      await page.waitForSelector('.app-shell');
      await standIn.clearCalls();
      assert.equal(await page.isVisible('#strip-preview'), true);
      // A focus refresh, the heartbeat, a bridge event and a pin: all answered by the preview.
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await standIn.emit('bridge:started');
      await page.click('[data-nav="apps"]');
      await page.click('.route-group-head');
      await page.click('.route-group.expanded [data-route-pin]');
      assert.match(await lastToast(page), /^App (un)?pinned$/);
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
      assert.equal(await page.locator('.app-shell').count(), 1, 'still the preview shell');
      assert.equal(await page.textContent('#strip-bridge-text'), 'Local Bridge Active');
      assert.deepEqual(await standIn.calls(), [], 'nothing real was sent');

      await page.click('#btn-preview-signin');
      await page.waitForSelector('.gate');
      await page.waitForSelector('#auth-passphrase');
      assert.ok((await standIn.calls('client_status')).length >= 1, 'the real status is asked for again');
    });
  });
});

describe('a new assistant connection', () => {
  test('a change in the bridge’s active connections or in its count of recorded routes refreshes the status once', async () => {
    const bridge = (connections, routes) => ({ result: { ...BRIDGE_READY, active_connections: connections, route_changes: routes } });
    const cases = [
      { name: 'an assistant connects', next: bridge(1, 0) },
      // An assistant that connects for each request: between two polls only its route shows it.
      { name: 'an assistant’s first request on a connection it closed again', next: bridge(0, 1) },
    ];
    for (const { name, next } of cases) {
      await withPage(shared, shellOptions(signedIn(), { standing: { client_bridge_status: bridge(0, 0) } }), async ({ page, standIn }) => {
        await standIn.waitForCalls('client_bridge_status', 1);
        const before = (await standIn.calls('client_status')).length;
        await standIn.standing('client_bridge_status', next);
        await standIn.emit('bridge:started');
        await standIn.waitForCalls('client_status', before + 1);
        // The same counts again ask for nothing more.
        const after = (await standIn.calls('client_bridge_status')).length;
        await standIn.emit('bridge:started');
        await standIn.waitForCalls('client_bridge_status', after + 1);
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
        assert.equal((await standIn.calls('client_status')).length, before + 1, name);
      });
    }
  });
});

describe('the update banner', () => {
  test('a release check that failed on an unreadable reply, an unreachable service or a bare status reads plainly', async () => {
    const cases = [
      [
        'Velmor could not verify update availability: Update check request failed: invalid JSON in the service\'s reply: syntax error while parsing value - invalid literal at line 1 column 1',
        'Velmor could not read the update service’s answer. It checks again at the next refresh.',
      ],
      [
        'Velmor could not verify update availability: Update check request failed: http://127.0.0.1:9/api/v1/releases/active?target=linux-x86_64: could not open a connection to the server: Couldn\'t connect to server',
        'Velmor could not reach the update service. It checks again at the next refresh.',
      ],
      ['Velmor could not verify update availability: Active release is missing its byte size.', 'Velmor could not verify update availability: Active release is missing its byte size.'],
      // No bare status number and no service code in the line.
      ['Secure update check failed: HTTP 404', 'Secure update check failed: the service could not find what Velmor asked for.'],
      ['Velmor could not verify update availability: no release for this target [code: NOT_FOUND] [request_id: r-5]', 'Velmor could not verify update availability: no release for this target'],
    ];
    for (const [raw, shown] of cases) {
      await withPage(shared, shellOptions(signedIn({ update_error: raw })), async ({ page }) => {
        await page.waitForSelector('#update-banner');
        assert.equal(await page.textContent('#update-banner .banner-line'), `Update status unavailable - ${shown}`);
        assert.equal(await page.getAttribute('#update-banner .banner-line', 'title'), raw);
      });
    }
  });
});

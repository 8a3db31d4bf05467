// The Connected Apps view in a real browser against the stand-in of the native side: the tiles,
// the two setup steps, the copied setup message, the connected line, and the local connection
// with its restart.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  ADAPTER_UNVERIFIED,
  ROUTE_ID_MISSING,
  CONNECTED_APPS,
  DEMO_SETUP_TEXT,
  configEntry,
  connectedApp,
  setupMessage,
} from '../src/format/connected-apps.js';
import { friendlyError } from '../src/format/friendly.js';
import { usePageServer, withPage } from './support/browser.mjs';
import { BRIDGE_READY, signedIn, signedOut } from './support/status.mjs';

const shared = usePageServer();
const START = Date.parse('2026-12-16T12:00:00Z');
const NOW = START / 1000;

// Markup characters in the path must reach the clipboard and the preview as text.
const ADAPTER = '/opt/Velmor <b>Apps</b>/a"b\\c/resources/velmor-client';
const ROUTE_IDS = Object.fromEntries(CONNECTED_APPS.map((app) => [app.id, `route-${app.id}-0123456789ab`]));
const BRIDGE_STARTING = { running: false, phase: 'starting', last_error: null, active_connections: 0, inflight_requests: 0 };

function claudeCodeRoute(requestCount) {
  return {
    app_id: ROUTE_IDS.claudecode,
    display_name: '',
    client_name: 'claude-code',
    client_version: '2.0',
    assigned_vault_id: 'vault-1',
    first_seen_unix: NOW - 7200,
    last_seen_unix: NOW - 10,
    request_count: requestCount,
    last_method: 'tools/call',
    pinned: false,
  };
}

function appsStatus(overrides = {}) {
  return signedIn({ mcp_binary_path: ADAPTER, mcp_route_ids: ROUTE_IDS, ...overrides });
}

function appsOptions(status, bridge = BRIDGE_READY) {
  return {
    standing: {
      client_status: { result: status },
      client_bridge_restart: { result: bridge },
      client_bridge_status: { result: bridge },
    },
    clock: START,
    waitFor: '.app-shell',
  };
}

async function openApps(page) {
  await page.click('[data-nav="apps"]');
  await page.waitForSelector('.apps-view');
}

async function expectToast(page, text) {
  await page.waitForFunction(
    (wanted) => [...document.querySelectorAll('.toast')].some((t) => (t.querySelector('.toast-text') ?? t).textContent === wanted),
    text,
  );
}

// Toasts of earlier steps must not answer for the next one.
async function clearToasts(page) {
  await page.evaluate(() => document.querySelectorAll('.toast').forEach((toast) => toast.remove()));
}

// Serves `status` from now on and refreshes through the status strip's sync button.
async function refreshWith(page, standIn, status) {
  await standIn.standing('client_status', { result: status });
  await clearToasts(page);
  const before = (await standIn.calls('client_status')).length;
  await page.click('#btn-cloud-sync');
  await standIn.waitForCalls('client_status', before + 1);
  await expectToast(page, 'Cloud sync updated');
  // The sync button takes the next click once its icon has stopped turning.
  await page.clock.runFor(600);
}

const waitingText = (name) => `After the restart, ${name} appears here the first time it uses Velmor.`;
const connectedText = (name) => `${name} connected. Pick its vault below if you want it somewhere else.`;

async function waitingLine(page) {
  return page.textContent('.setup-waiting');
}

describe('Connected Apps', () => {
  test('the tiles list the nine applications; the selected one drives both steps, an unknown id falls back to the first', async () => {
    const status = appsStatus();
    await withPage(shared, appsOptions(status), async ({ page }) => {
      await openApps(page);
      assert.equal(await page.getAttribute('.app-tiles', 'role'), 'listbox');
      assert.equal(await page.getAttribute('.app-tiles', 'aria-label'), 'Supported AI apps');
      assert.deepEqual(
        await page.$$eval('.app-tile', (tiles) => tiles.map((tile) => [tile.dataset.appTile, tile.textContent.trim(), tile.getAttribute('aria-selected')])),
        CONNECTED_APPS.map((app) => [app.id, app.name, String(app.id === 'claude')]),
      );

      await page.click('[data-app-tile="codex"]');
      assert.equal(await page.textContent('#setup-step-1 h3'), 'Paste one setup message into GPT (Codex)');
      assert.equal(await page.textContent('#setup-step-2 h3'), 'Restart GPT (Codex) once');
      assert.equal(await page.getAttribute('.app-tile.selected', 'data-app-tile'), 'codex');
      assert.match(await page.textContent('#setup-step-1'), /For Codex desktop, CLI or IDE\. This local connection does not connect ordinary ChatGPT browser chats\./);
      assert.ok((await page.getAttribute('#setup-step-1', 'class')).includes('done'));
      const codex = connectedApp('codex');
      assert.deepEqual(await page.$$eval('.setup-steps li', (items) => items.map((item) => item.textContent)), [
        'Open ~/.codex/config.toml.',
        'Merge the Velmor entry below into your existing configuration. Keep your other entries.',
        codex.activation,
      ]);
      assert.equal(await page.textContent('.setup-steps code'), '~/.codex/config.toml');
      assert.equal(await page.textContent('#setup-config-entry'), configEntry(codex, status).value);
      assert.equal(await page.textContent('#setup-message-preview'), setupMessage(codex, status).value);
      assert.equal(await page.locator('.apps-view b').count(), 0);

      // A tile naming no known application shows the first one.
      await page.evaluate(() => {
        const stray = document.createElement('button');
        stray.dataset.appTile = 'nonesuch';
        stray.id = 'stray-tile';
        document.querySelector('.app-tiles').append(stray);
      });
      await page.click('#stray-tile');
      assert.equal(await page.textContent('#setup-step-1 h3'), 'Paste one setup message into Claude Desktop');
      assert.deepEqual(await page.$$eval('.app-tile.selected', (tiles) => tiles.map((tile) => tile.dataset.appTile)), ['claude']);
      assert.equal(await page.locator('#setup-step-1 .setup-hint').count(), 0);
      assert.equal(
        await page.textContent('.setup-steps code'),
        '~/Library/Application Support/Claude/claude_desktop_config.json (Claude Desktop on macOS; use Claude Code on Linux)',
      );
      assert.equal(await page.textContent('#setup-message-preview'), setupMessage(connectedApp('claude'), status).value);
    });
  });

  test('the copied message is on the clipboard; the connected line needs a copy and then a rise of the route\'s request count', async () => {
    const status = appsStatus({ app_routes: [claudeCodeRoute(3)] });
    await withPage(shared, appsOptions(status), async ({ page, context, standIn }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(shared.server.url).origin });
      await openApps(page);
      await page.click('[data-app-tile="claudecode"]');
      assert.equal(await waitingLine(page), waitingText('Claude Code'));
      assert.equal(await page.locator('.setup-waiting .status-dot.pulse').count(), 1);

      // Requests without a copy in this session never count as the new connection.
      await refreshWith(page, standIn, appsStatus({ app_routes: [claudeCodeRoute(5)] }));
      assert.equal(await waitingLine(page), waitingText('Claude Code'));

      // The opened preview stays open through the renders of the copy and of status refreshes.
      await page.click('#setup-preview > summary');
      await page.click('#btn-copy-one-paste-setup');
      await expectToast(page, 'Setup message copied');
      const expected = setupMessage(connectedApp('claudecode'), status).value;
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected);
      assert.ok(expected.includes(JSON.stringify(ADAPTER)), 'the adapter path is in the copied entry');
      assert.equal(await waitingLine(page), waitingText('Claude Code'));

      // The same count as at the copy is no connection yet; one request more is.
      await refreshWith(page, standIn, appsStatus({ app_routes: [claudeCodeRoute(5)] }));
      assert.equal(await waitingLine(page), waitingText('Claude Code'));
      await refreshWith(page, standIn, appsStatus({ app_routes: [claudeCodeRoute(6)] }));
      assert.equal(await waitingLine(page), connectedText('Claude Code'));
      assert.equal(await page.locator('.setup-waiting .status-dot.live').count(), 1);
      assert.deepEqual(await page.$$eval('details.setup-collapse', (list) => list.map((d) => [d.id, d.open])), [
        ['setup-manual', false],
        ['setup-preview', true],
      ]);

      // The count noted for one application says nothing about another.
      await page.click('[data-app-tile="cursor"]');
      assert.equal(await waitingLine(page), waitingText('Cursor'));
      assert.equal(await page.$eval('#setup-preview', (d) => d.open), false);
      await page.click('[data-app-tile="claudecode"]');
      assert.equal(await waitingLine(page), connectedText('Claude Code'));
    });
  });

  test('a copy before the application has a route notes no requests, so its first request connects it', async () => {
    const status = appsStatus({ app_routes: [] });
    await withPage(shared, appsOptions(status), async ({ page, context, standIn }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(shared.server.url).origin });
      await openApps(page);
      await page.click('[data-app-tile="claudecode"]');
      await page.click('#btn-copy-one-paste-setup');
      await expectToast(page, 'Setup message copied');
      assert.equal(await waitingLine(page), waitingText('Claude Code'));
      await refreshWith(page, standIn, appsStatus({ app_routes: [claudeCodeRoute(1)] }));
      assert.equal(await waitingLine(page), connectedText('Claude Code'));
    });
  });

  test('no copy button while the setup is blocked or the bridge is not ready', async () => {
    const cases = [
      {
        name: 'adapter not verified, with its reason',
        status: appsStatus({ mcp_binary_ready: false, mcp_binary_error: 'The adapter at /opt/x is not a regular file.' }),
        alert: 'Setup blocked: The adapter at /opt/x is not a regular file.',
      },
      {
        name: 'adapter not verified, no reason given',
        status: appsStatus({ mcp_binary_ready: false, mcp_binary_error: '' }),
        alert: `Setup blocked: ${ADAPTER_UNVERIFIED}`,
      },
      {
        name: 'no route id for the application',
        status: appsStatus({ mcp_route_ids: { ...ROUTE_IDS, claude: '' } }),
        alert: `Setup blocked: ${ROUTE_ID_MISSING}`,
      },
      {
        name: 'bridge not ready, with its error',
        status: appsStatus(),
        bridge: { ...BRIDGE_STARTING, last_error: 'Port 7420 is already in use.' },
        alert: 'Port 7420 is already in use.',
        line: 'Port 7420 is already in use.',
      },
      {
        name: 'bridge still starting',
        status: appsStatus(),
        bridge: BRIDGE_STARTING,
        alert: 'The local connection is still starting.',
        line: 'The local connection is still starting.',
      },
    ];
    for (const { name, status, bridge = BRIDGE_READY, alert, line } of cases) {
      await withPage(shared, appsOptions(status, bridge), async ({ page }) => {
        await openApps(page);
        assert.equal(await page.textContent('#setup-step-1 [role="alert"]'), alert, name);
        assert.equal(await page.locator('#btn-copy-one-paste-setup').count(), 0, name);
        assert.equal(await page.locator('#setup-message-preview, #setup-config-entry').count(), 0, name);
        assert.equal((await page.getAttribute('#setup-step-1', 'class')).includes('done'), false, name);
        const ready = bridge === BRIDGE_READY;
        assert.equal((await page.textContent('#bridge-chip')).trim(), ready ? 'Running' : 'Stopped', name);
        assert.equal(await page.textContent('#bridge-line'), line ?? 'Running. AI apps on this device can reach Velmor.', name);
      });
    }
  });

  test('"Restart connection" restarts the bridge and shows its outcome', async () => {
    const status = appsStatus();
    await withPage(shared, appsOptions(status, BRIDGE_STARTING), async ({ page, standIn }) => {
      await openApps(page);
      assert.equal((await page.textContent('#bridge-chip')).trim(), 'Stopped');
      await standIn.clearCalls();

      await standIn.reply('client_bridge_restart', { result: BRIDGE_READY });
      await clearToasts(page);
      await page.click('#btn-restart-bridge');
      await expectToast(page, 'Connection ready');
      assert.deepEqual(await standIn.calls('client_bridge_restart'), [{ cmd: 'client_bridge_restart', args: {} }]);
      assert.equal((await page.textContent('#bridge-chip')).trim(), 'Running');
      assert.equal(await page.textContent('#bridge-line'), 'Running. AI apps on this device can reach Velmor.');
      assert.equal(await page.locator('#btn-copy-one-paste-setup').count(), 1);

      // A bridge that answers but does not run: its error, as a toast and on the card.
      await standIn.reply('client_bridge_restart', { result: { ...BRIDGE_STARTING, last_error: 'Port 7420 is already in use.' } });
      await clearToasts(page);
      await page.click('#btn-restart-bridge');
      await expectToast(page, friendlyError('Port 7420 is already in use.'));
      assert.equal((await page.textContent('#bridge-chip')).trim(), 'Stopped');
      assert.equal(await page.textContent('#bridge-line'), 'Port 7420 is already in use.');
      assert.equal(await page.locator('#btn-copy-one-paste-setup').count(), 0);

      // A failed call: the bridge counts as not ready with the call's error.
      await standIn.reply('client_bridge_restart', { result: BRIDGE_READY });
      await clearToasts(page);
      await page.click('#btn-restart-bridge');
      await page.waitForSelector('#btn-copy-one-paste-setup');
      await standIn.reply('client_bridge_restart', { error: 'The local bridge could not be restarted.' });
      await clearToasts(page);
      await page.click('#btn-restart-bridge');
      await expectToast(page, friendlyError('The local bridge could not be restarted.'));
      assert.equal(await page.textContent('#bridge-line'), 'The local bridge could not be restarted.');
      assert.equal(await page.textContent('#setup-step-1 [role="alert"]'), 'The local bridge could not be restarted.');
      assert.equal((await standIn.calls('client_bridge_restart')).length, 4);
    });
  });

  test('the demo account says it is a demo and offers nothing to paste into a real assistant', async () => {
    const cases = [
      { name: 'preview mode of the desktop window', options: { ...appsOptions(signedOut()), waitFor: '.gate' }, enter: true },
      { name: 'the page in a plain browser', options: { native: false, clock: START, waitFor: '.app-shell' }, enter: false },
    ];
    for (const { name, options, enter } of cases) {
      await withPage(shared, options, async ({ page, context }) => {
        await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(shared.server.url).origin });
        await page.evaluate(() => navigator.clipboard.writeText('before'));
        if (enter) {
          await page.click('#btn-preview-switchboard');
          await page.waitForSelector('.app-shell');
        }
        await openApps(page);
        for (const tile of ['claude', 'codex', 'cursor']) {
          await page.click(`[data-app-tile="${tile}"]`);
          assert.equal(await page.textContent('#setup-demo-note'), DEMO_SETUP_TEXT, name);
          assert.equal(await page.locator('#btn-copy-one-paste-setup, #setup-message-preview, #setup-config-entry').count(), 0, name);
          assert.equal((await page.getAttribute('#setup-step-1', 'class')).includes('done'), false, name);
        }
        assert.doesNotMatch(await page.textContent('.apps-view'), /velmor-client|route-[a-z]+-demo/, name);
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'before', name);
      });
    }
  });
});

// The main shell, the Overview with its vault drop-downs, and the app routes (the grouped list,
// pin, options, rename and remove), in a real browser against the stand-in of the native side.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { usePageServer, withPage } from './support/browser.mjs';
import { appRoute, signedIn } from './support/status.mjs';
import { clickCloudSync, lastToast, shellOptions } from './support/shell.mjs';
import { dialogSettled } from './support/dialog.mjs';

const shared = usePageServer();
const START = Date.parse('2026-12-16T12:00:00Z');
const NOW = START / 1000;
const REPAIR = 'This vault needs a one-time security repair before instant routing can use it on this device.';

const VAULTS = [
  { id: 'vault-1', user_vault_id: 'primary', name: 'Primary', locked: false, locked_reason: '' },
  { id: 'vault-2', user_vault_id: 'research', name: 'Research', locked: false, locked_reason: '' },
];

const route = (appId, overrides) => appRoute(appId, NOW, overrides);

function withRoutes(routes, overrides = {}) {
  return signedIn({ vaults: VAULTS, vault_count: 2, open_vault_ids: ['vault-1', 'vault-2'], app_routes: routes, ...overrides });
}

// For toasts that follow an awaited command.
async function expectToast(page, text) {
  await page.waitForFunction((wanted) => [...document.querySelectorAll('.toast')].some((t) => (t.querySelector('.toast-text') ?? t).textContent === wanted), text);
}

async function tableRows(page) {
  return page.$$eval('.client-table tbody tr', (rows) =>
    rows.map((row) => [...row.querySelectorAll('td')].map((cell) => cell.textContent.replace(/\s+/g, ' ').trim())),
  );
}

describe('overview', () => {
  test('rows show the assigned vault, the request rate and the state at 301 and 600 seconds', async () => {
    const routes = [
      route('claude-desktop', { display_name: 'My Claude', first_seen_unix: NOW - 180, request_count: 10 }),
      route('cursor', { last_seen_unix: NOW - 301, assigned_vault_id: 'vault-2' }),
      route('windsurf', { last_seen_unix: NOW - 600, assigned_vault_id: 'gone' }),
      route('codex', { first_seen_unix: NOW - 20, last_seen_unix: NOW - 20, request_count: 1 }),
    ];
    await withPage(shared, shellOptions(withRoutes(routes), { clock: START, waitFor: '.client-table' }), async ({ page }) => {
      assert.deepEqual(await tableRows(page), [
        ['My Claude', 'Primary', '100 requests/hr', 'Active', ''],
        // Idle for five to ten minutes is idle, not connecting.
        ['cursor', 'Research', 'Idle', 'Idle', ''],
        // A vault that is not in the list reads "Primary".
        ['windsurf', 'Primary', 'Idle', 'Inactive', ''],
        ['codex', 'Primary', '1 request', 'Active', ''],
      ]);
      assert.equal(await page.getAttribute('[data-route-options="claude-desktop"]', 'title'), 'Options for My Claude');
      assert.equal(await page.getAttribute('.client-table tbody tr:first-child .client-cell', 'title'), 'My Claude');
      assert.equal(await page.textContent('.connection-summary'), 'Ready');
      assert.equal(await page.isVisible('.client-table thead'), true);
    });
  });

  test('without routes one row invites to connect an app, and the header is hidden', async () => {
    await withPage(shared, shellOptions(withRoutes([]), { waitFor: '.client-table' }), async ({ page }) => {
      assert.match((await tableRows(page))[0][0], /^No AI clients connected yet Connect Cursor, Claude Desktop, Windsurf, or another client to start routing memory\. Connect an app$/);
      assert.equal(await page.isVisible('.client-table thead'), false);
      await page.click('.empty-state [data-nav="apps"]');
      await page.waitForSelector('[data-nav="apps"].active');
      assert.match(await page.textContent('#view'), /Connected AI apps appear here after they use Velmor\./);
    });
  });

  test('the vault drop-down assigns the picked vault; a click outside closes it without assigning', async () => {
    const status = withRoutes([route('cursor')]);
    await withPage(shared, shellOptions(status, { waitFor: '.client-table' }), async ({ page, standIn }) => {
      await page.click('[data-vault-menu="cursor"]');
      assert.deepEqual(await page.$$eval('.vault-dd-menu .vault-dd-item', (items) => items.map((i) => [i.textContent, i.getAttribute('aria-checked')])), [
        ['Primary', 'true'],
        ['Research', 'false'],
      ]);
      await page.click('.card-head h2');
      await page.waitForSelector('.vault-dd-menu', { state: 'detached' });
      // Escape closes it too, and gives the focus back to its trigger.
      await page.click('[data-vault-menu="cursor"]');
      await page.waitForSelector('.vault-dd-menu');
      await page.keyboard.press('Escape');
      await page.waitForSelector('.vault-dd-menu', { state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.vaultMenu), 'cursor');
      // The trigger toggles its own menu.
      await page.click('[data-vault-menu="cursor"]');
      await page.click('[data-vault-menu="cursor"]');
      await page.waitForSelector('.vault-dd-menu', { state: 'detached' });
      assert.deepEqual(await standIn.calls('client_assign_app_vault'), []);

      await standIn.reply('client_assign_app_vault', { result: withRoutes([route('cursor', { assigned_vault_id: 'vault-2' })]) });
      await page.click('[data-vault-menu="cursor"]');
      await page.click('.vault-dd-item[data-assign-vault="vault-2"]');
      await page.waitForFunction(() => document.querySelector('.vault-dd-name').textContent === 'Research');
      assert.deepEqual(await standIn.argsOf('client_assign_app_vault'), [{ appId: 'cursor', vaultId: 'vault-2', passcode: null }]);
      assert.equal(await lastToast(page), 'Vault assigned successfully');
      assert.equal(await page.locator('.vault-dd-menu').count(), 0);
    });
  });

  test('a vault that needs its repair opens Finish vault setup, which repairs, then assigns', async () => {
    const status = withRoutes([route('cursor')], { has_passcode: true });
    await withPage(shared, shellOptions(status, { waitFor: '.client-table' }), async ({ page, standIn }) => {
      await standIn.reply('client_assign_app_vault', { error: REPAIR });
      await page.click('[data-vault-menu="cursor"]');
      await page.click('.vault-dd-item[data-assign-vault="vault-2"]');
      await page.waitForSelector('#btn-repair-vault-routing');
      await dialogSettled(page);
      assert.equal(await page.textContent('.modal-title'), 'Finish vault setup');
      assert.equal(await page.textContent('.modal-subtitle'), 'Velmor needs one quick confirmation before this app can use Research.');
      assert.match(await page.textContent('.modal-body'), /Enter your recovery PIN\. Velmor uses this once to finish setup, then switches the app to Research\./);

      await page.fill('#vault-routing-pin', '2468');
      await page.click('#btn-repair-vault-routing');
      assert.equal(await lastToast(page), "Enter this vault's password.");
      assert.equal(await page.evaluate(() => document.activeElement.id), 'vault-routing-passphrase');
      await page.fill('#vault-routing-passphrase', 'vault password');
      await page.fill('#vault-routing-pin', '24');
      await page.click('#btn-repair-vault-routing');
      assert.equal(await lastToast(page), 'Enter a recovery PIN of 4-10 digits.');
      assert.deepEqual(await standIn.calls('client_repair_vault_for_routing'), []);

      await standIn.reply('client_repair_vault_for_routing', { error: 'Enter this vault\'s password.' }, { result: status });
      await page.fill('#vault-routing-pin', ' 2468 ');
      await page.click('#btn-repair-vault-routing');
      await page.waitForSelector('#btn-repair-vault-routing:not([disabled])');
      assert.equal(await lastToast(page), "Could not finish vault setup: Enter this vault's password.");

      await standIn.reply('client_assign_app_vault', { result: withRoutes([route('cursor', { assigned_vault_id: 'vault-2' })]) });
      await standIn.clearCalls();
      await page.click('#btn-repair-vault-routing');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      const calls = (await standIn.calls()).filter((call) => ['client_repair_vault_for_routing', 'client_assign_app_vault'].includes(call.cmd));
      assert.deepEqual(calls, [
        { cmd: 'client_repair_vault_for_routing', args: { vaultId: 'vault-2', passphrase: 'vault password', passcode: '2468' } },
        { cmd: 'client_assign_app_vault', args: { appId: 'cursor', vaultId: 'vault-2', passcode: '2468' } },
      ]);
      assert.equal(await lastToast(page), 'Vault is ready. App switched.');
    });
  });

  test('another assignment failure is a toast and the drop-down keeps the old vault', async () => {
    await withPage(shared, shellOptions(withRoutes([route('cursor')]), { waitFor: '.client-table' }), async ({ page, standIn }) => {
      await standIn.reply('client_assign_app_vault', { error: 'Server is at capacity right now.' });
      await page.click('[data-vault-menu="cursor"]');
      await page.click('.vault-dd-item[data-assign-vault="vault-2"]');
      await page.waitForSelector('.toast.error');
      assert.equal(await lastToast(page), 'Server is at capacity right now.');
      assert.equal(await page.textContent('.vault-dd-name'), 'Primary');
      assert.equal(await page.locator('.modal-overlay').count(), 0);
    });
  });
});

describe('route list', () => {
  test('visible routes grouped by name; pin, vault selector, options, rename and remove send their arguments', async () => {
    const routes = [
      route('cursor-a', { display_name: 'Cursor', last_seen_unix: NOW - 20, request_count: 7, last_method: 'tools/call', pinned: true }),
      route('cursor-b', { display_name: 'Cursor', last_seen_unix: NOW - 5, request_count: 1 }),
      route('idle', { last_seen_unix: NOW - 301 }),
      route('kept', { client_name: 'claude-ai', last_seen_unix: NOW - 4000, pinned: true, assigned_vault_id: '' }),
    ];
    const status = withRoutes(routes);
    await withPage(shared, shellOptions(status, { clock: START }), async ({ page, standIn }) => {
      for (const cmd of ['client_set_app_pinned', 'client_assign_app_vault', 'client_rename_app_route', 'client_remove_app_route']) {
        await standIn.standing(cmd, { result: status });
      }
      await page.click('[data-nav="apps"]');
      await page.waitForSelector('.route-group');
      assert.match(await page.textContent('.card-head .chip'), /^2\/4 vaults open$/);
      assert.deepEqual(await page.$$eval(".route-group-head", (heads) => heads.map((h) => [h.querySelector(".route-group-name").textContent, h.querySelector(".chip").textContent])), [["Cursor", "2"], ["claude-ai", "1"]]);
      assert.equal(await page.isVisible('.route-row'), false);
      await page.click('[data-route-group="Cursor"]');
      assert.deepEqual(await page.$$eval('.route-group.expanded .route-row', (rows) => rows.map((r) => r.querySelector('.route-meta').textContent)), [
        '7 requests, last used tools/call, idle under 1m',
        '1 request, idle under 1m',
      ]);
      assert.equal(await page.textContent('.route-group.expanded .route-vault'), 'Uses Primary (primary)');
      assert.equal(await page.getAttribute('[data-route-pin="cursor-a"]', 'title'), 'Unpin to hide when idle');

      await page.click('[data-route-pin="cursor-a"]');
      await expectToast(page, 'App unpinned');
      await page.selectOption('.route-select[data-app-id="cursor-b"]', 'vault-2');
      await expectToast(page, 'App vault updated');

      // The route without a vault reads so, in the list and in its selector.
      await page.click('[data-route-group="claude-ai"]');
      assert.equal(await page.textContent('.route-group:nth-child(2) .route-vault'), 'No vault selected');
      // The list and the options dialog below give the same idle time.
      assert.equal(await page.textContent('.route-group:nth-child(2) .route-meta'), '0 requests, idle 66m');
      assert.equal(await page.inputValue('.route-select[data-app-id="kept"]'), '');

      await page.click('.route-row [data-route-options="kept"]');
      assert.equal(await page.textContent('.modal-title'), 'claude-ai');
      assert.deepEqual(await page.$$eval('.modal .detail-row', (rows) => rows.map((r) => [r.querySelector('dt').textContent, r.querySelector('dd').textContent])), [
        ['Client', 'claude-ai'],
        ['Assigned vault', 'None'],
        ['Requests', '0'],
        ['Idle', '66m'],
      ]);
      await page.click('[data-route-rename="kept"]');
      await page.clock.runFor(100);
      assert.equal(await page.inputValue('#route-rename-input'), 'claude-ai');
      await page.fill('#route-rename-input', '   ');
      await page.click('#btn-route-rename-submit');
      assert.equal(await lastToast(page), "Display name can't be empty.");
      await page.fill('#route-rename-input', ' Desk Claude ');
      await page.click('#btn-route-rename-submit');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });

      await page.click('.route-row [data-route-options="kept"]');
      await page.click('[data-route-remove="kept"]');
      assert.equal(await page.textContent('.modal-title'), 'Remove connection?');
      assert.match(await page.textContent('.modal-body'), /This forgets "claude-ai" on this device\. It will only come back if the app connects again\./);
      await page.click('#btn-route-remove-confirm');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.equal(await lastToast(page), 'Connection removed');

      assert.deepEqual(await standIn.argsOf('client_set_app_pinned'), [{ appId: 'cursor-a', pinned: false }]);
      assert.deepEqual(await standIn.argsOf('client_assign_app_vault'), [{ appId: 'cursor-b', vaultId: 'vault-2', passcode: null }]);
      assert.deepEqual(await standIn.argsOf('client_rename_app_route'), [{ appId: 'kept', displayName: 'Desk Claude' }]);
      assert.deepEqual(await standIn.argsOf('client_remove_app_route'), [{ appId: 'kept' }]);
    });
  });
});

describe('shell', () => {
  test('the title bar buttons reach the window; the rail marks the view; the strip follows the state', async () => {
    await withPage(shared, shellOptions(withRoutes([])), async ({ page, standIn }) => {
      await page.waitForFunction(() => document.getElementById('strip-bridge-text').textContent === 'Local Bridge Active');
      assert.match(await page.textContent('#strip-latency'), /^Latency \d+ms$/);
      assert.equal(await page.textContent('#strip-sync-text'), 'Cloud Sync Connected');
      assert.equal(await page.getAttribute('.titlebar', 'data-drag-region'), '');

      await page.click('#btn-win-min');
      await page.click('#btn-win-max');
      await page.click('#btn-win-close');
      const actions = (await standIn.windowCalls()).map((call) => call.action).filter((action) => action !== 'start_dragging');
      assert.deepEqual(actions, ['minimize', 'toggle_maximize', 'close']);

      for (const nav of ['vaults', 'apps', 'diagnostics', 'settings', 'overview']) {
        await page.click(`.rail [data-nav="${nav}"]`);
        assert.deepEqual(await page.$$eval('.rail .rail-item.active', (items) => items.map((i) => i.dataset.nav)), [nav]);
      }

      // A refresh that finds the service unreachable: the strip says so and the sync reports it.
      await standIn.standing('client_status', { result: withRoutes([], { server_ok: false, server_error: 'Velmor could not reach the server.' }) });
      await page.click('#btn-cloud-sync');
      await page.waitForSelector('.toast.error');
      assert.equal(await lastToast(page), 'Cloud sync failed: Velmor could not reach the server.');
      assert.equal(await page.textContent('#strip-sync-text'), 'Cloud Sync Disconnected');
      await standIn.standing('client_status', { result: withRoutes([]) });
      await clickCloudSync(page);
      await expectToast(page, 'Cloud sync updated');
      assert.equal(await page.textContent('#strip-sync-text'), 'Cloud Sync Connected');
    });
  });

  test('Cloud Sync clicked while another refresh is under way reports that refresh once it ends', async () => {
    const status = withRoutes([], { update_error: 'Secure update check failed: HTTP 502', update_available: true, latest_version: '1.2.7' });
    await withPage(shared, shellOptions(status), async ({ page, standIn }) => {
      await page.waitForSelector('#btn-retry-update-status');
      await standIn.reply('client_status', { hold: 'under-way' });
      await page.click('#btn-retry-update-status');
      await standIn.waitForHold('under-way');
      await page.click('#btn-cloud-sync');
      assert.equal(await page.locator('.toast').count(), 0);
      assert.equal(await page.locator('#btn-cloud-sync.spinning').count(), 1);
      await standIn.release('under-way', { result: withRoutes([], { server_ok: false, server_error: 'Velmor could not reach the server.' }) });
      assert.equal(await lastToast(page), 'Cloud sync failed: Velmor could not reach the server.');
      assert.equal(await page.textContent('#strip-sync-text'), 'Cloud Sync Disconnected');
    });
  });

  test('at 800 x 600 the rail shows icons only and no view makes the document scroll', async () => {
    const routes = Array.from({ length: 12 }, (_, i) => route(`app-${i}`, { pinned: true }));
    const vaults = Array.from({ length: 8 }, (_, i) => ({ id: `vault-${i + 1}`, user_vault_id: `v${i}`, name: `Vault ${i}`, locked: false, locked_reason: '' }));
    const status = withRoutes(routes, { vaults, vault_count: 8, vault_limit: 10 });
    await withPage(shared, shellOptions(status, { viewport: { width: 800, height: 600 }, waitFor: '.client-table' }), async ({ page }) => {
      assert.equal(await page.$eval('.rail', (rail) => rail.getBoundingClientRect().width), 64);
      // The labels are out of sight until an item is pointed at.
      assert.deepEqual(await page.$$eval('.rail-label', (labels) => [...new Set(labels.map((label) => getComputedStyle(label).opacity))]), ['0']);
      for (const nav of ['overview', 'vaults', 'apps']) {
        await page.click(`.rail [data-nav="${nav}"]`);
        const sizes = await page.evaluate(() => ({
          document: [document.documentElement.scrollHeight, document.documentElement.scrollWidth],
          window: [innerHeight, innerWidth],
          viewScrolls: document.getElementById('view').scrollHeight > document.getElementById('view').clientHeight,
        }));
        assert.deepEqual(sizes.document, sizes.window, nav);
        assert.equal(sizes.viewScrolls, true, nav);
      }
    });
  });
});

describe('rail', () => {
  // What the rail shows: per item its tooltip (the `title`), and whether its label is in sight
  // and where.
  async function railItems(page) {
    return page.$$eval('.rail .rail-item', (items) =>
      items.map((item) => {
        const label = item.querySelector('.rail-label');
        const rect = label.getBoundingClientRect();
        return { title: item.getAttribute('title'), label: label.textContent, shown: getComputedStyle(label).opacity !== '0', rect: [rect.left, rect.top, rect.right, rect.bottom] };
      }),
    );
  }

  test('no tooltip repeats a label in sight; on the narrow rail the label shows beside its item', async () => {
    await withPage(shared, shellOptions(withRoutes([])), async ({ page }) => {
      const wide = await railItems(page);
      assert.deepEqual(wide.map((item) => [item.title, item.label, item.shown]), [
        [null, 'Overview', true],
        [null, 'Vaults', true],
        [null, 'Connected Apps', true],
        [null, 'Diagnostics', true],
        [null, 'Inbox', true],
        [null, 'Settings', true],
        [null, 'Profile', true],
        [null, 'Sign Out', true],
      ]);
    });
    await withPage(shared, shellOptions(withRoutes([]), { viewport: { width: 800, height: 600 } }), async ({ page }) => {
      assert.deepEqual((await railItems(page)).map((item) => [item.title, item.shown]), Array(8).fill([null, false]));
      const items = page.locator('.rail .rail-item');
      for (const index of [0, 2, 6]) {
        await items.nth(index).hover();
        // Wait for the fade-in to end.
        await page.waitForFunction((i) => getComputedStyle(document.querySelectorAll('.rail .rail-item .rail-label')[i]).opacity === '1', index);
        const shown = await railItems(page);
        const item = await items.nth(index).boundingBox();
        const [left, top, , bottom] = shown[index].rect;
        assert.deepEqual(shown.map((entry) => entry.shown), shown.map((_, i) => i === index), String(index));
        // Beside the rail, level with its item: it covers neither this item nor the next.
        assert.ok(left >= 64, `${left}`);
        assert.ok(top >= item.y - 1 && bottom <= item.y + item.height + 1, `${top}-${bottom} in ${item.y}+${item.height}`);
        // The item keeps its label as its name.
        assert.equal(await items.nth(index).evaluate((button) => button.textContent.trim()), shown[index].label);
      }
    });
  });
});

describe('injection', () => {
  test('route names are shown as text in the table, the drop-down, the route list and the dialogs', async () => {
    const evil = ['"><img src=x onerror="window.__ran=1">', "' onmouseover='window.__ran=2' x='"];
    const routes = [
      route('r1', { client_name: evil[0], pinned: true }),
      route('r2', { client_name: evil[1], display_name: '', pinned: true }),
    ];
    const vaults = [{ ...VAULTS[0], name: evil[1] }, VAULTS[1]];
    await withPage(shared, shellOptions(withRoutes(routes, { vaults }), { waitFor: '.client-table' }), async ({ page }) => {
      assert.deepEqual(await page.$$eval('.client-name', (list) => list.map((n) => n.textContent)), evil);
      await page.hover('.client-table tbody tr:nth-child(2) .client-name');
      await page.click('[data-vault-menu="r1"]');
      assert.equal(await page.textContent('.vault-dd-item:first-child'), evil[1]);
      await page.click('.card-head h2');
      await page.click('[data-route-options="r2"]');
      assert.equal(await page.textContent('.modal-title'), evil[1]);
      await page.click('[data-route-remove="r2"]');
      assert.ok((await page.textContent('.modal-body')).includes(`forgets "${evil[1]}"`));
      await page.click('#btn-close-modal');
      await page.click('[data-nav="apps"]');
      await page.click(`.route-group-head >> nth=0`);
      await page.click(`.route-group-head >> nth=1`);
      assert.deepEqual(await page.$$eval('.route-name', (list) => list.map((n) => n.textContent).sort()), [...evil].sort());
      assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
      assert.equal(await page.evaluate(() => window.__ran), undefined);
    });
  });
});

// Dialogs, toasts and command buttons in a real browser against the stand-in of the native side:
// modal dialogs that make the page inert, a pop-up that nothing replaces but its acknowledgement,
// error toasts that read only native failures through the friendly table, buttons that stay
// disabled while their command runs, and Enter in single-field dialogs.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { friendlyError } from '../src/format/friendly.js';
import { usePageServer, withPage } from './support/browser.mjs';
import { BRIDGE_READY, appRoute, signedIn } from './support/status.mjs';
import { lastToast, shellOptions, toastTexts } from './support/shell.mjs';
import { dialogSettled } from './support/dialog.mjs';

const shared = usePageServer();
const START = Date.parse('2026-12-16T12:00:00Z');
const NOW = START / 1000;
// The message poll's first round after the start (15 s plus up to a fifth).
const FIRST_POLL_MS = 18000;

const VAULTS = [
  { id: 'vault-1', user_vault_id: 'primary', name: 'Primary', locked: false, locked_reason: '' },
  { id: 'vault-2', user_vault_id: 'research', name: 'Research', locked: false, locked_reason: '' },
];

function twoVaults(overrides = {}) {
  return signedIn({ vaults: VAULTS, vault_count: 2, open_vault_ids: ['vault-1', 'vault-2'], ...overrides });
}

const route = (appId, overrides) => appRoute(appId, NOW, overrides);

async function expectToast(page, text) {
  await page.waitForFunction(
    (wanted) => [...document.querySelectorAll('.toast')].some((t) => (t.querySelector('.toast-text') ?? t).textContent === wanted),
    text,
  );
}

// Where the focus is: inside the open dialog, elsewhere on the page, or nowhere in particular.
async function focusPlace(page) {
  return page.evaluate(() => {
    const focused = document.activeElement;
    if (!focused || focused === document.body) return 'body';
    return focused.closest('.modal-overlay') ? 'dialog' : `page:${focused.id || focused.className}`;
  });
}

describe('error toasts', () => {
  // The error toast whose text is `text`: whether it offers "Report bug".
  async function offersReport(page, text) {
    await expectToast(page, text);
    return page.evaluate((wanted) => {
      const toast = [...document.querySelectorAll('.toast.error')].findLast((t) => t.querySelector('.toast-text').textContent === wanted);
      return Boolean(toast.querySelector('.btn-toast-report'));
    }, text);
  }

  test("the page's own checks and a refused new value offer no bug report; a failure does, with the raw text", async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await page.click('[data-nav="settings"]');
      await page.click('#btn-set-recovery-pin');
      await dialogSettled(page);
      for (const [pin, confirmation, text] of [
        ['12a4', '12a4', 'Enter a recovery PIN of 4-10 digits.'],
        ['1234', '1235', 'The PINs do not match.'],
      ]) {
        await page.fill('#recovery-pin-input', pin);
        await page.fill('#recovery-pin-confirm', confirmation);
        await page.click('#btn-save-recovery-pin');
        assert.equal(await offersReport(page, text), false, text);
      }

      // The service refuses the new PIN: its reason, which names a PIN, is no credential that
      // failed, and no bug.
      await standIn.reply('client_set_passcode', { error: 'PIN must not be a sequence [code: WEAK_PIN] [request_id: r-7]' });
      await page.fill('#recovery-pin-confirm', '1234');
      await page.click('#btn-save-recovery-pin');
      assert.equal(await offersReport(page, 'PIN must not be a sequence'), false);

      const failure = 'Server error (500): the PIN store is down [code: DB_DOWN] [request_id: r-8]';
      await standIn.reply('client_set_passcode', { error: failure });
      await page.click('#btn-save-recovery-pin');
      assert.equal(await offersReport(page, 'Server error (500): the PIN store is down'), true);
      await page.click('.toast.error:last-child .btn-toast-report');
      await page.waitForSelector('#bug-details');
      assert.equal(await page.inputValue('#bug-details'), failure);
    });
  });

  test('a typo is never what the bug form says happened', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page }) => {
      await page.click('[data-nav="settings"]');
      await page.click('#btn-set-recovery-pin');
      await dialogSettled(page);
      await page.fill('#recovery-pin-input', '1234');
      await page.fill('#recovery-pin-confirm', '1235');
      await page.click('#btn-save-recovery-pin');
      await expectToast(page, 'The PINs do not match.');
      await page.click('#btn-close-modal');
      await page.click('#btn-report-bug');
      await page.waitForSelector('#bug-details');
      assert.equal(await page.inputValue('#bug-details'), '');
    });
  });
});

describe('modal dialogs', () => {
  test('an open dialog keeps the focus and makes the page behind it inert; Escape closes it', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page }) => {
      await page.click('#btn-open-profile');
      await page.waitForSelector('.modal-overlay');
      assert.equal(await page.evaluate(() => document.querySelector('.modal-overlay').matches(':modal')), true);
      for (let i = 0; i < 12; i += 1) {
        await page.keyboard.press('Tab');
        assert.equal(await focusPlace(page), 'dialog', `after ${i + 1} Tab`);
      }
      // Shift+Tab goes round the other way.
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focusPlace(page), 'dialog');
      // A click on the rail lands on the dialog's overlay.
      const box = await page.locator('.rail [data-nav="vaults"]').boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      assert.equal(await page.getAttribute('[data-nav="overview"]', 'aria-current'), 'page');
      assert.equal(await page.locator('.modal-overlay').count(), 1);
      assert.equal(await page.evaluate(() => {
        const rail = document.querySelector('.rail [data-nav="vaults"]');
        rail.focus();
        return document.activeElement === rail;
      }), false);

      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      await page.click('.rail [data-nav="vaults"]');
      assert.equal(await page.getAttribute('[data-nav="vaults"]', 'aria-current'), 'page');
    });
  });

  test('a toast shown while a dialog is open sits above it and its button still works', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await page.click('[data-nav="settings"]');
      await page.click('#btn-account-export');
      await dialogSettled(page);
      await page.click('#btn-rights-confirm');
      await page.waitForSelector('.toast.error');
      // The page's own check offers no report; a failure of the program does.
      assert.equal(await page.locator('.toast.error .btn-toast-report').count(), 0);
      await page.waitForFunction(() => document.getElementById('strip-bridge-text')?.textContent === 'Local Bridge Active');
      await standIn.emit('bridge:error', 'pipe closed');
      await page.waitForSelector('.toast.error .btn-toast-report');
      // The toast is the topmost thing where it shows.
      const onTop = await page.evaluate(() => {
        const toast = document.querySelector('.toast.error .btn-toast-report');
        const rect = toast.getBoundingClientRect();
        return toast.contains(document.elementFromPoint(rect.x + rect.width / 2, rect.y + rect.height / 2));
      });
      assert.equal(onTop, true);
      await page.click('.toast.error .btn-toast-report');
      assert.equal(await page.textContent('.modal-title'), 'Report a bug');
      // Closing the dialog leaves the toasts on the page.
      await page.click('#btn-close-modal');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.deepEqual(await toastTexts(page), ['Enter your account password.', 'The local connection stopped. Velmorix is checking it again.']);
    });
  });

  test("toasts never lie over the open dialog's controls, in a large or a small window", async () => {
    for (const viewport of [{ width: 1100, height: 780 }, { width: 800, height: 600 }]) {
      await withPage(shared, { waitFor: '.gate', viewport }, async ({ page }) => {
        await page.click('#btn-open-register');
        await page.waitForSelector('#btn-legal-continue');
        // Three refusals in a row stack three toasts while the terms stay open.
        for (let i = 0; i < 3; i += 1) await page.click('#btn-legal-continue');
        await page.waitForFunction(() => document.querySelectorAll('.toast.error').length === 3);
        const overlaps = await page.evaluate(() => {
          const rects = (selector) => [...document.querySelectorAll(selector)].map((element) => [element, element.getBoundingClientRect()]);
          const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
          const toasts = rects('.toast');
          const controls = rects('.modal button, .modal input, .modal label, .modal summary');
          const found = [];
          for (const [control, box] of controls) {
            if (box.width === 0 || box.height === 0) continue;
            for (const [, toast] of toasts) if (meet(box, toast)) found.push(control.id || control.textContent.trim().slice(0, 30));
          }
          // Each toast is in the window, and the dialog's footer is too.
          const inside = (box) => box.top >= 0 && box.bottom <= innerHeight;
          const footer = document.querySelector('.modal-footer').getBoundingClientRect();
          return { found, toastsShown: toasts.every(([, box]) => inside(box)), footerShown: inside(footer) };
        });
        assert.deepEqual(overlaps, { found: [], toastsShown: true, footerShown: true }, `${viewport.width}x${viewport.height}`);
        // Cancel is what a click on it reaches.
        await page.click('#btn-close-modal-2');
        await page.waitForSelector('.modal-overlay', { state: 'detached' });
      });
    }
  });

  test('a pop-up that must be acknowledged gives way to nothing but its acknowledgement', async () => {
    const popup = {
      id: 'ack-1',
      thread_id: null,
      title: 'Security notice',
      body: 'Read this first.',
      severity: 'urgent',
      sender: 'admin',
      popup: true,
      require_ack: true,
      acked: false,
      read: false,
      created_at: '',
    };
    const options = shellOptions(signedIn(), {
      clock: START,
      standing: { client_acknowledge_message: { result: null } },
      queued: { client_message_popups: [{ result: [popup] }] },
    });
    await withPage(shared, options, async ({ page, standIn }) => {
      await page.clock.runFor(FIRST_POLL_MS);
      await page.waitForSelector('#btn-popup-ack');
      for (let i = 0; i < 6; i += 1) {
        await page.keyboard.press('Tab');
        assert.equal(await focusPlace(page), 'dialog');
      }
      // Escape, again and again, and Enter on the rail's item stay with the pop-up.
      for (let i = 0; i < 3; i += 1) await page.keyboard.press('Escape');
      await page.clock.runFor(100);
      assert.equal(await page.isVisible('#btn-popup-ack'), true);

      // A failed acknowledgement: its toast shows over the pop-up, without a report button that
      // would replace it; a bug report asked for in any other way does not open.
      await standIn.reply('client_acknowledge_message', { error: 'Server error (503): down' });
      await page.click('#btn-popup-ack');
      await expectToast(page, `Message was not acknowledged: ${friendlyError('Server error (503): down')}`);
      assert.equal(await page.isVisible('.toast.error .btn-toast-report'), false);
      await page.evaluate(() => document.querySelector('.toast.error .btn-toast-report').click());
      assert.equal(await page.textContent('.modal-title'), 'Security notice');
      assert.equal(await page.locator('.modal-overlay').count(), 1);

      await page.click('#btn-popup-ack');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.deepEqual(await standIn.argsOf('client_acknowledge_message'), [{ messageId: 'ack-1' }, { messageId: 'ack-1' }]);
    });
  });
});

describe('drop-downs', () => {
  test('are drawn by the page in the dark scheme, like the fields beside them', async () => {
    await withPage(shared, { waitFor: '.gate' }, async ({ page }) => {
      await page.click('#btn-report-bug');
      await page.waitForSelector('#bug-kind');
      const look = await page.evaluate(() => {
        const style = (id) => getComputedStyle(document.getElementById(id));
        const select = style('bug-kind');
        return {
          appearance: select.appearance,
          colorScheme: select.colorScheme,
          sameFill: select.backgroundColor === style('bug-details').backgroundColor,
          chevron: select.backgroundImage.includes('linear-gradient'),
          option: getComputedStyle(document.querySelector('#bug-kind option')).backgroundColor,
        };
      });
      assert.deepEqual(look, { appearance: 'none', colorScheme: 'dark', sameFill: true, chevron: true, option: 'rgb(22, 25, 34)' });
    });
  });
});

describe('command buttons', () => {
  test("a route's Pin stays disabled until its call ends: a double click sends one call", async () => {
    const status = twoVaults({ app_routes: [route('cursor-a', { display_name: 'Cursor' })] });
    const pinned = twoVaults({ app_routes: [route('cursor-a', { display_name: 'Cursor', pinned: true })] });
    await withPage(shared, shellOptions(status, { clock: START, standing: { client_set_app_pinned: { hold: 'pin' } } }), async ({ page, standIn }) => {
      await page.click('[data-nav="apps"]');
      await page.click('[data-route-group="Cursor"]');
      await page.dblclick('[data-route-pin="cursor-a"]');
      await standIn.waitForHold('pin');
      assert.equal(await page.isDisabled('[data-route-pin="cursor-a"]'), true);
      // A render meanwhile keeps it disabled.
      await page.click('[data-nav="apps"]');
      assert.equal(await page.isDisabled('[data-route-pin="cursor-a"]'), true);
      await page.click('[data-route-pin="cursor-a"]', { force: true });
      await standIn.release('pin', { result: pinned });
      await page.waitForSelector('[data-route-pin="cursor-a"][data-pinned="true"]:not([disabled])');
      assert.deepEqual(await standIn.argsOf('client_set_app_pinned'), [{ appId: 'cursor-a', pinned: true }]);
      assert.deepEqual(await toastTexts(page), ['App pinned']);
    });
  });

  test('"Restart connection" is disabled everywhere while the restart runs', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await page.waitForFunction(() => document.getElementById('strip-bridge-text')?.textContent === 'Local Bridge Active');
      await standIn.standing('client_bridge_restart', { hold: 'restart' });
      await page.click('[data-nav="apps"]');
      await page.dblclick('#btn-restart-bridge');
      await standIn.waitForHold('restart');
      assert.deepEqual(await page.$eval('#btn-restart-bridge', (b) => [b.disabled, b.textContent]), [true, 'Restarting...']);
      for (const nav of ['settings', 'diagnostics']) {
        await page.click(`[data-nav="${nav}"]`);
        assert.deepEqual(await page.$eval('#btn-restart-bridge', (b) => [b.disabled, b.textContent]), [true, 'Restarting...'], nav);
      }
      await standIn.release('restart', { result: BRIDGE_READY });
      await expectToast(page, 'Connection ready');
      assert.deepEqual(await page.$eval('#btn-restart-bridge', (b) => [b.disabled, b.textContent]), [false, 'Restart Bridge']);
      assert.equal((await standIn.calls('client_bridge_restart')).length, 1);
      assert.deepEqual(await toastTexts(page), ['Connection ready']);
    });
  });
});

describe('Enter in a single-field dialog', () => {
  test('submits the vault rename, the typed DELETE and the connection rename', async () => {
    const status = twoVaults({ app_routes: [route('kept', { pinned: true })] });
    const standing = { client_rename_vault: { result: status }, client_rename_app_route: { result: status } };
    await withPage(shared, shellOptions(status, { standing }), async ({ page, standIn }) => {
      await page.click('[data-nav="vaults"]');
      await page.click('[data-vault-detail="vault-2"]');
      await page.click('[data-vault-rename]');
      await dialogSettled(page);
      await page.fill('#vault-rename-input', 'Research notes');
      await page.press('#vault-rename-input', 'Enter');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.deepEqual(await standIn.argsOf('client_rename_vault'), [{ vaultId: 'vault-2', displayName: 'Research notes' }]);

      await page.click('[data-vault-detail="vault-2"]');
      await page.click('[data-vault-delete]');
      await dialogSettled(page);
      await page.fill('#vault-delete-confirm', 'delete');
      await page.press('#vault-delete-confirm', 'Enter');
      assert.equal(await lastToast(page), 'Type DELETE in all caps to confirm.');
      await page.fill('#vault-delete-confirm', 'DELETE');
      await page.press('#vault-delete-confirm', 'Enter');
      await page.waitForSelector('#btn-hold-delete');

      await page.click('#btn-close-modal');
      await page.click('[data-nav="apps"]');
      await page.click('[data-route-group="kept"]');
      await page.click('.route-row [data-route-options="kept"]');
      await page.click('[data-route-rename="kept"]');
      await dialogSettled(page);
      await page.fill('#route-rename-input', 'Desk app');
      await page.press('#route-rename-input', 'Enter');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.deepEqual(await standIn.argsOf('client_rename_app_route'), [{ appId: 'kept', displayName: 'Desk app' }]);
    });
  });

  test('Enter on the first-vault screen opens the vault once', async () => {
    const pending = signedIn({ primary_vault_setup_required: true, vaults: [], vault_id: '', vault_count: 0 });
    const options = shellOptions(pending, { waitFor: '#primary-vault-name', standing: { client_setup_primary_vault: { hold: 'setup' } } });
    await withPage(shared, options, async ({ page, standIn }) => {
      await page.fill('#primary-vault-name', 'My memories');
      await page.fill('#primary-vault-pin', '2468');
      await page.press('#primary-vault-pin', 'Enter');
      await standIn.waitForHold('setup');
      await page.press('#primary-vault-name', 'Enter');
      await standIn.standing('client_status', { result: signedIn() });
      await standIn.release('setup', { result: signedIn() });
      await page.waitForSelector('.app-shell');
      assert.deepEqual(await standIn.argsOf('client_setup_primary_vault'), [{ displayName: 'My memories', userVaultId: 'primary', passphrase: '', passcode: '2468' }]);
    });
  });
});

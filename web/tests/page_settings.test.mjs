// The Settings view with its account dialogs (profile, sign-out, recovery PIN, password change,
// export, deletion, data request, bug report) and the Diagnostics view, in a real browser against
// the stand-in of the native side.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { friendlyError } from '../src/format/friendly.js';
import { usePageServer, withPage } from './support/browser.mjs';
import { signedIn, signedOut } from './support/status.mjs';
import { lastToast, shellOptions, toastTexts } from './support/shell.mjs';
import { dialogSettled } from './support/dialog.mjs';

const shared = usePageServer();

// The build's default settings (web/CMakeLists.txt, app/, client-core/).
const SUPPORT = 'support@velmor.invalid';
const BUILT_IN_GATEWAY = 'https://apigateway.velmor.invalid';

const VAULTS = [
  { id: 'vault-1', user_vault_id: 'primary', name: 'Primary', locked: false, locked_reason: '' },
  { id: 'vault-2', user_vault_id: 'research', name: 'Research', locked: false, locked_reason: '' },
  { id: 'vault-3', user_vault_id: '', name: '', locked: false, locked_reason: '' },
];

function threeVaults(overrides = {}) {
  return signedIn({ vaults: VAULTS, vault_count: 3, open_vault_ids: ['vault-1', 'vault-2'], ...overrides });
}

async function openSettings(page) {
  await page.click('[data-nav="settings"]');
  await page.waitForSelector('.settings-view');
}

async function progressText(page) {
  return page.textContent('#rights-progress');
}

async function waitForProgress(page, text) {
  await page.waitForFunction((wanted) => document.getElementById('rights-progress')?.textContent === wanted, text);
}

describe('Settings view', () => {
  test('six sections in order, with the account, security and connection texts', async () => {
    const status = signedIn({ server_ok: false, server_error: 'HTTP 401 unauthorized', mcp_binary_ready: false, mcp_binary_error: 'The installed Velmor MCP adapter has not been verified. Reinstall Velmorix.' });
    await withPage(shared, shellOptions(status), async ({ page }) => {
      await openSettings(page);
      const kickers = await page.$$eval('.settings-kicker', (items) => items.map((item) => item.textContent));
      assert.deepEqual(kickers, ['Account', 'Startup', 'Security', 'Your data', 'Connection', 'About']);
      const titles = await page.$$eval('.settings-title', (items) => items.map((item) => item.textContent));
      assert.deepEqual(titles, ['ada@example.invalid', 'Export or delete', 'Diagnostics', 'Velmorix v1.2.6']);
      const rows = await page.$$eval('.settings-row', (items) => items.map((item) => [item.querySelector('.settings-row-label').textContent, item.querySelector('.settings-row-value').textContent]));
      assert.deepEqual(rows, [
        ['Device binding', 'ins_00112233445566778899aabbccddeeff'],
        ['Remember account', 'Enabled on this device'],
        ['Velmor connection', 'Your saved session could not be verified. Sign in again to continue.'],
        ['Local connection', 'Running'],
        ['Installed bridge', 'The installed Velmor MCP adapter has not been verified. Reinstall Velmorix.'],
      ]);
      const dots = await page.$$eval('.settings-row .status-dot', (items) => items.map((item) => item.className));
      assert.deepEqual(dots, ['status-dot bad', 'status-dot live', 'status-dot bad']);
      // Retry only while the service is unreachable.
      assert.equal(await page.locator('.settings-view #btn-check-gateway').count(), 1);
      for (const id of ['btn-signout', 'btn-set-recovery-pin', 'btn-change-passphrase', 'btn-account-export', 'btn-account-delete', 'btn-restart-bridge', 'btn-open-legal', 'btn-open-privacy', 'btn-report-bug']) {
        assert.equal(await page.locator(`.settings-view #${id}`).count(), 1, id);
      }
      assert.equal(await page.textContent('label:has(#startup-enabled) span'), 'Start Velmorix in the background when I sign in to this computer');

      // About: the terms in their reading form (no acceptance, one Close) and the privacy policy.
      await page.click('#btn-open-legal');
      assert.equal(await page.textContent('.modal-title'), 'Terms of Service and EULA');
      assert.equal(await page.locator('#legal-accept').count(), 0);
      assert.deepEqual(await page.$$eval('.modal-footer button', (items) => items.map((item) => item.textContent)), ['Close']);
      await page.click('#btn-close-modal-2');
      await page.click('#btn-open-privacy');
      assert.equal(await page.textContent('.modal-title'), 'Privacy Policy');
    });
  });

  test('an account without a binding or saved passphrase says so', async () => {
    await withPage(shared, shellOptions(signedIn({ email: '', security_id: '', passphrase_saved: false })), async ({ page }) => {
      await openSettings(page);
      assert.equal(await page.textContent('.settings-title'), 'Unknown');
      const values = await page.$$eval('.settings-row-value', (items) => items.slice(0, 2).map((item) => item.textContent));
      assert.deepEqual(values, ['Not assigned', 'Off on this device']);
      assert.equal(await page.locator('.settings-view #btn-check-gateway').count(), 0);
    });
  });

  test('the startup box shows the state read back, not the one clicked, and the old one after a failure', async () => {
    const options = shellOptions(signedIn(), { standing: { client_startup_enabled: { hold: 'startup-read' } } });
    await withPage(shared, options, async ({ page, standIn }) => {
      await openSettings(page);
      // Disabled until the read answers.
      await standIn.waitForHold('startup-read');
      assert.equal(await page.isDisabled('#startup-enabled'), true);
      await standIn.release('startup-read', { result: true });
      await page.waitForFunction(() => !document.getElementById('startup-enabled').disabled);
      assert.equal(await page.isChecked('#startup-enabled'), true);
      await standIn.standing('client_startup_enabled', { result: true });

      // The native side keeps the entry on: the box shows on again, enabled.
      await standIn.reply('client_set_startup', { hold: 'set-1' });
      await page.click('#startup-enabled');
      await standIn.waitForHold('set-1');
      assert.equal(await page.isDisabled('#startup-enabled'), true);
      await standIn.release('set-1', { result: true });
      await page.waitForFunction(() => !document.getElementById('startup-enabled').disabled);
      assert.equal(await page.isChecked('#startup-enabled'), true);

      await standIn.reply('client_set_startup', { result: false });
      await page.click('#startup-enabled');
      await page.waitForFunction(() => !document.getElementById('startup-enabled').checked && !document.getElementById('startup-enabled').disabled);

      await standIn.reply('client_set_startup', { error: 'could not write the autostart entry' });
      await page.click('#startup-enabled');
      assert.equal(await lastToast(page), `Startup preference could not be changed: ${friendlyError('could not write the autostart entry')}`);
      assert.equal(await page.isChecked('#startup-enabled'), false);
      assert.equal(await page.isDisabled('#startup-enabled'), false);
      assert.deepEqual(await standIn.argsOf('client_set_startup'), [{ enabled: false }, { enabled: false }, { enabled: true }]);
      assert.deepEqual(await standIn.argsOf('client_startup_enabled'), [{}]);
    });
  });

  test('a failed read of the startup state says so and leaves the box disabled', async () => {
    const options = shellOptions(signedIn(), { standing: { client_startup_enabled: { error: 'the autostart folder is unreadable' } } });
    await withPage(shared, options, async ({ page }) => {
      await openSettings(page);
      assert.equal(await lastToast(page), 'Startup preference unavailable: the autostart folder is unreadable');
      assert.equal(await page.isDisabled('#startup-enabled'), true);
    });
  });

  test('every render of Settings reads the startup state again', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await openSettings(page);
      await standIn.waitForCalls('client_startup_enabled', 1);
      await page.click('[data-nav="settings"]');
      await standIn.waitForCalls('client_startup_enabled', 2);
    });
  });
});

describe('profile and sign-out', () => {
  test('the profile lists the account and goes on to Settings', async () => {
    const status = signedIn({ username: '', vault_count: 2, vault_limit: 5, server_ok: false });
    await withPage(shared, shellOptions(status), async ({ page }) => {
      await page.click('#btn-open-profile');
      assert.equal(await page.textContent('.modal-title'), 'Account Profile');
      assert.equal(await page.textContent('.modal-subtitle'), 'ada@example.invalid');
      const rows = await page.$$eval('.modal .detail-row', (items) => items.map((item) => [item.querySelector('dt').textContent, item.querySelector('dd').textContent]));
      assert.deepEqual(rows, [
        ['Email:', 'ada@example.invalid'],
        ['Username:', '-'],
        ['Vault Slots:', '2 of 5 slots in use'],
        ['Device binding:', 'ins_00112233445566778899aabbccddeeff'],
        ['Connection:', 'Disconnected'],
      ]);
      await page.click('#btn-profile-settings');
      await page.waitForSelector('.settings-view');
      assert.equal(await page.locator('.modal-overlay').count(), 0);
      assert.equal(await page.getAttribute('[data-nav="settings"]', 'aria-current'), 'page');
    });
  });

  test('sign-out from the rail for every device shows the revocation warning; from Settings "Signed out"', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await page.click('#btn-nav-signout');
      assert.equal(await page.textContent('.modal-title'), 'Sign out?');
      assert.equal(await page.isChecked('#signout-all-devices'), false);
      await page.check('#signout-all-devices');
      const warning = 'The server could not confirm the sign-out of other devices. Sign out again when you are online.';
      await standIn.reply('client_logout', { result: { server_revoked: false, warning } });
      await standIn.standing('client_status', { result: signedOut() });
      await page.click('#btn-confirm-signout');
      await page.waitForSelector('.gate');
      assert.equal(await lastToast(page), warning);
      assert.deepEqual(await standIn.argsOf('client_logout'), [{ allDevices: true }]);
    });
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await openSettings(page);
      await page.click('.settings-view #btn-signout');
      await standIn.reply('client_logout', { result: { server_revoked: true, warning: '' } });
      await standIn.standing('client_status', { result: signedOut() });
      await page.click('#btn-confirm-signout');
      await page.waitForSelector('.gate');
      assert.equal(await lastToast(page), 'Signed out');
      assert.deepEqual(await standIn.argsOf('client_logout'), [{ allDevices: false }]);
    });
  });

  test('a failed sign-out keeps the dialog open and says why', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await page.click('#btn-nav-signout');
      await standIn.reply('client_logout', { error: 'the local session file is locked' });
      await page.click('#btn-confirm-signout');
      assert.equal(await lastToast(page), `Could not clear the local session: ${friendlyError('the local session file is locked')}`);
      assert.equal(await page.locator('#btn-confirm-signout').isEnabled(), true);
      assert.equal(await page.textContent('#btn-confirm-signout'), 'Sign out');
    });
  });

  test('the first-vault screen signs out through the same dialog', async () => {
    const options = { standing: { client_status: { result: signedIn({ primary_vault_setup_required: true, vaults: [], vault_id: '' }) } }, waitFor: '.first-vault' };
    await withPage(shared, options, async ({ page, standIn }) => {
      await page.click('#btn-signout');
      await standIn.reply('client_logout', { result: { server_revoked: true, warning: '' } });
      await standIn.standing('client_status', { result: signedOut() });
      await page.click('#btn-confirm-signout');
      await page.waitForSelector('.gate');
      assert.deepEqual(await standIn.argsOf('client_logout'), [{ allDevices: false }]);
    });
  });
});

describe('recovery PIN and password', () => {
  test('the PIN checks refuse before calling, and a good PIN is set trimmed', async () => {
    await withPage(shared, shellOptions(signedIn({ has_passcode: false })), async ({ page, standIn }) => {
      await openSettings(page);
      await page.click('#btn-set-recovery-pin');
      await dialogSettled(page);
      const refused = [
        ['123', '123', 'Enter a recovery PIN of 4-10 digits.', 'recovery-pin-input'],
        ['12a4', '12a4', 'Enter a recovery PIN of 4-10 digits.', 'recovery-pin-input'],
        ['', '', 'Enter a recovery PIN of 4-10 digits.', 'recovery-pin-input'],
        ['1234', '1235', 'The PINs do not match.', 'recovery-pin-confirm'],
      ];
      for (const [pin, confirmation, text, focused] of refused) {
        await page.fill('#recovery-pin-input', pin);
        await page.fill('#recovery-pin-confirm', confirmation);
        await page.click('#btn-save-recovery-pin');
        assert.equal(await lastToast(page), text, `${pin}/${confirmation}`);
        assert.equal(await page.evaluate(() => document.activeElement.id), focused, `${pin}/${confirmation}`);
      }
      assert.deepEqual(await standIn.argsOf('client_set_passcode'), []);

      await standIn.reply('client_set_passcode', { result: signedIn({ has_passcode: true }) });
      await page.fill('#recovery-pin-input', ' 12345 ');
      await page.fill('#recovery-pin-confirm', '12345');
      // Enter in a field submits, as the button does.
      await page.press('#recovery-pin-confirm', 'Enter');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.equal(await lastToast(page), 'Recovery PIN set. Use it to verify your account for server-side actions.');
      assert.deepEqual(await standIn.argsOf('client_set_passcode'), [{ passcode: '12345' }]);
    });
  });

  test('a refused PIN keeps the dialog open', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await openSettings(page);
      await page.click('#btn-set-recovery-pin');
      await dialogSettled(page);
      await standIn.reply('client_set_passcode', { error: 'Server error (500): could not save' });
      await page.fill('#recovery-pin-input', '4321');
      await page.fill('#recovery-pin-confirm', '4321');
      await page.click('#btn-save-recovery-pin');
      assert.equal(await lastToast(page), friendlyError('Server error (500): could not save'));
      assert.equal(await page.inputValue('#recovery-pin-input'), '4321');
    });
  });

  test('the password checks refuse before calling; eight code units pass', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await openSettings(page);
      await page.click('#btn-change-passphrase');
      await dialogSettled(page);
      const refusal = 'Enter your current password and match the new 8+ character password twice.';
      const refused = [
        ['', 'new-password', 'new-password'],
        ['old-password', 'short12', 'short12'],
        ['old-password', 'new-password', 'new-passwore'],
        // Three astral characters are six code units.
        ['old-password', '😀😀😀', '😀😀😀'],
      ];
      for (const [old, fresh, confirmation] of refused) {
        await page.fill('#change-old', old);
        await page.fill('#change-new', fresh);
        await page.fill('#change-new-confirm', confirmation);
        await page.click('#btn-change-submit');
        assert.equal(await lastToast(page), refusal, `${old}/${fresh}/${confirmation}`);
      }
      assert.deepEqual(await standIn.argsOf('client_change_passphrase'), []);

      await standIn.clearCalls();
      await standIn.reply('client_change_passphrase', { result: signedIn() });
      await page.fill('#change-old', 'old-password');
      await page.fill('#change-new', '😀😀😀😀');
      await page.fill('#change-new-confirm', '😀😀😀😀');
      // Enter in a field submits, as the button does.
      await page.press('#change-old', 'Enter');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.equal(await lastToast(page), 'Password changed.');
      assert.deepEqual(await standIn.argsOf('client_change_passphrase'), [{ oldPassphrase: 'old-password', newPassphrase: '😀😀😀😀' }]);
      // The status is read again before the toast.
      assert.ok((await standIn.calls()).findIndex((call) => call.cmd === 'client_status') > 0);
    });
  });
});

describe('export', () => {
  test('a save dialog cancelled at the second of three vaults stops with one vault saved, fields cleared, no toasts', async () => {
    await withPage(shared, shellOptions(threeVaults()), async ({ page, standIn }) => {
      await openSettings(page);
      await page.click('#btn-account-export');
      assert.equal(await page.textContent('.modal-title'), 'Export all your data');
      const labels = await page.$$eval('.modal label', (items) => items.map((item) => item.textContent));
      assert.deepEqual(labels, [
        'Account password',
        'Primary — legacy vault password (only if needed)',
        'Research — legacy vault password (only if needed)',
        'vault-3 — legacy vault password (only if needed)',
      ]);
      const vaultIds = await page.$$eval('.modal input[data-vault-id]', (items) => items.map((item) => [item.id, item.dataset.vaultId, item.placeholder]));
      assert.deepEqual(vaultIds, [
        ['rights-vault-0', 'vault-1', 'Leave blank for account-based access'],
        ['rights-vault-1', 'vault-2', 'Leave blank for account-based access'],
        ['rights-vault-2', 'vault-3', 'Leave blank for account-based access'],
      ]);
      assert.equal(await page.getAttribute('#rights-progress', 'aria-live'), 'polite');

      // Refused without the account password.
      await page.click('#btn-rights-confirm');
      assert.equal(await lastToast(page), 'Enter your account password.');
      await page.evaluate(() => document.querySelector('.toast-container').replaceChildren());

      await standIn.reply('client_export_account', { hold: 'account' });
      await standIn.reply('client_export_vault', { result: '/home/ada/velmor-vault-export.json' }, { hold: 'vault-2' });
      await page.fill('#rights-account-passphrase', 'account password');
      await page.fill('#rights-vault-0', 'legacy one');
      await page.fill('#rights-vault-2', 'legacy three');
      await page.click('#btn-rights-confirm');
      await standIn.waitForHold('account');
      assert.equal(await progressText(page), 'Exporting account metadata…');
      assert.equal(await page.inputValue('#rights-account-passphrase'), '');
      assert.equal(await page.isDisabled('#btn-rights-confirm'), true);
      await standIn.release('account', { result: '/home/ada/velmor-account-export.json' });
      await standIn.waitForHold('vault-2');
      assert.equal(await progressText(page), 'Exporting vault 2 of 3…');
      await standIn.release('vault-2', { result: null });
      await waitForProgress(page, 'Export stopped. Account metadata and 1 vaults saved; remaining vaults were not exported.');
      assert.equal(await page.isDisabled('#btn-rights-confirm'), false);
      assert.deepEqual(await standIn.argsOf('client_export_account'), [{ passphrase: 'account password' }]);
      assert.deepEqual(await standIn.argsOf('client_export_vault'), [
        { vaultId: 'vault-1', passphrase: 'legacy one' },
        { vaultId: 'vault-2', passphrase: '' },
      ]);
      // Used fields are cleared; the vault never reached keeps what was typed.
      assert.deepEqual(await page.$$eval('.modal input[type="password"]', (items) => items.map((item) => item.value)), ['', '', '', 'legacy three']);
      assert.deepEqual(await toastTexts(page), []);
    });
  });

  test('one vault exports as "1 vaults"; a cancelled account export and a failure stay in the progress line', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await openSettings(page);
      await page.click('#btn-account-export');
      await standIn.reply('client_export_account', { result: '/home/ada/a.json' }, { result: null }, { error: 'Server error (503): export is paused [code: PAUSED] [retry_after: 30]' });
      await standIn.reply('client_export_vault', { result: '/home/ada/v.json' });
      await page.fill('#rights-account-passphrase', 'pw');
      await page.click('#btn-rights-confirm');
      await waitForProgress(page, 'Export complete: account metadata and 1 vaults saved.');
      await page.fill('#rights-account-passphrase', 'pw');
      await page.click('#btn-rights-confirm');
      await waitForProgress(page, 'Export canceled. No complete export was created.');
      await page.fill('#rights-account-passphrase', 'pw');
      await page.click('#btn-rights-confirm');
      await waitForProgress(page, 'Server error (503): export is paused');
      assert.equal(await page.isDisabled('#btn-rights-confirm'), false);
      assert.deepEqual(await standIn.argsOf('client_export_vault'), [{ vaultId: 'vault-1', passphrase: '' }]);
      assert.deepEqual(await toastTexts(page), []);
      // The raw text, code included, is what a bug report then carries.
      await page.click('#btn-close-modal');
      await page.click('.settings-view #btn-report-bug');
      await page.waitForSelector('#bug-details');
      assert.equal(await page.inputValue('#bug-details'), 'Server error (503): export is paused [code: PAUSED] [retry_after: 30]');
    });
  });

  test('an account that lists no vault exports none, whatever vault it has selected', async () => {
    await withPage(shared, shellOptions(signedIn({ vaults: [], vault_id: 'vault-1', vault_count: 0 })), async ({ page, standIn }) => {
      await openSettings(page);
      await page.click('#btn-account-export');
      assert.deepEqual(await page.$$eval('.modal label', (items) => items.map((item) => item.textContent)), ['Account password']);
      await standIn.reply('client_export_account', { result: '/home/ada/a.json' });
      await page.fill('#rights-account-passphrase', 'pw');
      await page.click('#btn-rights-confirm');
      await waitForProgress(page, 'Export complete: account metadata and 0 vaults saved.');
      assert.deepEqual(await standIn.calls('client_export_vault'), []);
    });
  });

  test('the data request names the support address, whether the mail program opens or not', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await openSettings(page);
      await page.click('#btn-account-export');
      await standIn.reply('client_open_data_request_email', { result: null }, { error: 'no mail handler is registered' });
      await page.click('#btn-rights-email');
      await waitForProgress(page, `Your email app was asked to open a data request to ${SUPPORT}. Review it and send it from your account email. If nothing opens, write to ${SUPPORT} directly. Never include passwords or vault passphrases.`);
      await page.click('#btn-rights-email');
      await waitForProgress(page, `Write to ${SUPPORT} from your account email to request a copy of your data. Never include passwords or vault passphrases.`);
      assert.equal(await page.isDisabled('#btn-rights-email'), false);
      assert.deepEqual(await standIn.argsOf('client_open_data_request_email'), [{}, {}]);
      assert.deepEqual(await toastTexts(page), []);
    });
  });
});

describe('account deletion', () => {
  test('a deletion whose status call fails still offers "Check deletion status" with the reference', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await openSettings(page);
      await page.click('#btn-account-delete');
      assert.equal(await page.textContent('.modal-title'), 'Delete account and data');
      await page.click('#btn-rights-confirm');
      assert.equal(await lastToast(page), 'Enter your account password.');
      await page.fill('#rights-account-passphrase', 'account password');
      await page.click('#btn-rights-confirm');
      assert.equal(await lastToast(page), 'Confirm permanent deletion first.');
      assert.deepEqual(await standIn.argsOf('client_delete_account'), []);

      await standIn.reply('client_delete_account', { result: { receipt: { receipt_id: 'del_7f3a' }, local_warning: 'The local routing files could not be removed.' } });
      await standIn.reply('client_deletion_status', { error: 'Server error (502): bad gateway' });
      await page.check('#rights-delete-confirm');
      await page.click('#btn-rights-confirm');
      await page.waitForSelector('#btn-check-deletion-status');
      assert.equal(await progressText(page), 'Deletion request accepted. Reference: del_7f3a. Your saved receipt can check progress after sign-out. The local routing files could not be removed.');
      assert.equal(await page.isHidden('#btn-rights-confirm'), true);
      assert.equal(await page.inputValue('#rights-account-passphrase'), '');
      assert.deepEqual(await standIn.argsOf('client_delete_account'), [{ passphrase: 'account password' }]);
      // Still the shell: the status is only marked signed out.
      assert.equal(await page.locator('.app-shell').count(), 1);

      // The next render shows the gate with the reference of the deletion reply.
      await page.keyboard.press('Escape');
      await standIn.standing('client_status', { result: signedOut() });
      await page.click('[data-nav="overview"]');
      await page.waitForSelector('.gate');
      assert.equal(await page.textContent('#deletion-status-summary'), 'Deletion in progress. Reference: del_7f3a');
      assert.equal(await page.locator('#btn-check-deletion-status').count(), 1);
    });
  });

  test('"Check deletion status" in the dialog writes the progress there; a failed deletion can be tried again', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await openSettings(page);
      await page.click('#btn-account-delete');
      // The service refused the typed password: the line says so, without the code.
      await standIn.reply('client_delete_account', { error: 'Your account could not be verified. Sign in again to continue. [code: INVALID_CREDENTIALS]' }, { result: { receipt: {}, local_warning: '' } });
      await page.fill('#rights-account-passphrase', 'pw');
      await page.check('#rights-delete-confirm');
      await page.click('#btn-rights-confirm');
      await waitForProgress(page, 'That credential didn’t work. Check it and try again.');
      assert.equal(await page.isDisabled('#btn-rights-confirm'), false);
      assert.deepEqual(await toastTexts(page), []);

      await standIn.reply('client_deletion_status', { result: { available: true, complete: false, receipt: { receipt_id: '', state: 'pending' } } });
      await page.fill('#rights-account-passphrase', 'pw');
      await page.click('#btn-rights-confirm');
      await waitForProgress(page, 'Deletion request accepted. Reference: Contact support for the receipt reference. Your saved receipt can check progress after sign-out.');
      await standIn.reply('client_deletion_status', { result: { available: true, complete: false, receipt: { receipt_id: 'del_1', phase: 'erasing vaults' } } });
      await page.click('#btn-check-deletion-status');
      await waitForProgress(page, 'Deletion is in progress. Reference: del_1. Current stage: erasing vaults.');
    });
  });
});

describe('bug report', () => {
  test('after a bridge error the report is prefilled with its text; seven characters are refused', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await openSettings(page);
      await standIn.emit('bridge:error', 'local IPC listener stopped: address in use (os error 98)');
      await page.waitForSelector('.toast.error');
      await page.click('.settings-view #btn-report-bug');
      assert.equal(await page.textContent('.modal-title'), 'Report a bug');
      assert.equal(await page.textContent('.modal-subtitle'), 'ada@example.invalid - Primary (primary)');
      assert.equal(await page.locator('#bug-offline-notice').count(), 0);
      assert.equal(await page.inputValue('#bug-details'), 'local IPC listener stopped: address in use (os error 98)');
      assert.equal(await page.inputValue('#bug-kind'), 'other');
      assert.deepEqual(await page.$$eval('#bug-kind option', (items) => items.map((item) => [item.value, item.textContent])), [
        ['connection', 'Connection'],
        ['sign_in', 'Sign in or account'],
        ['mcp_setup', 'MCP setup'],
        ['vault_routing', 'Vault routing'],
        ['performance', 'Performance'],
        ['other', 'Other'],
      ]);
      assert.equal(await page.getAttribute('#bug-details', 'rows'), '7');

      await page.fill('#bug-details', '  1234567  ');
      await page.click('#btn-bug-submit');
      assert.equal(await lastToast(page), 'Add a short description before sending.');
      assert.deepEqual(await standIn.argsOf('client_report_bug'), []);

      await standIn.reply('client_report_bug', { hold: 'report' });
      await page.selectOption('#bug-kind', 'connection');
      await page.fill('#bug-details', ' 12345678 ');
      await page.click('#btn-bug-submit');
      await standIn.waitForHold('report');
      assert.equal(await page.textContent('#btn-bug-submit'), 'Sending...');
      await standIn.release('report', { result: null });
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.equal(await lastToast(page), 'Bug report sent');
      // The report carries the bridge's error, not the refusal shown since.
      assert.deepEqual(await standIn.argsOf('client_report_bug'), [
        { issueType: 'connection', details: '12345678', lastError: 'local IPC listener stopped: address in use (os error 98)' },
      ]);
    });
  });

  test('an error toast opens the report; a failed send keeps the dialog and its button', async () => {
    await withPage(shared, shellOptions(signedIn({ server_ok: false })), async ({ page, standIn }) => {
      await openSettings(page);
      // The local connection stops: a failure of the program, offered for a report.
      await page.waitForFunction(() => document.getElementById('strip-bridge-text')?.textContent === 'Local Bridge Active');
      await standIn.emit('bridge:error', 'pipe closed');
      await page.click('.toast.error .btn-toast-report');
      assert.equal(await page.textContent('.modal-title'), 'Report a bug');
      assert.equal(await page.inputValue('#bug-details'), 'pipe closed');
      assert.equal(await page.textContent('#bug-offline-notice'), 'You are not connected right now, so your report will be saved on this device and sent automatically the next time you sign in.');
      await standIn.reply('client_report_bug', { error: 'Server error (500): report store is down' });
      await page.click('#btn-bug-submit');
      assert.equal(await lastToast(page), friendlyError('Server error (500): report store is down'));
      assert.equal(await page.textContent('#btn-bug-submit'), 'Send report');
      assert.equal(await page.isDisabled('#btn-bug-submit'), false);

      // A report saved for later closes the dialog with the native side's text.
      const saved = 'Your report could not be sent right now, so it was saved on this device. It will be sent automatically the next time you sign in.';
      await standIn.reply('client_report_bug', { result: saved });
      await page.click('#btn-bug-submit');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.equal(await lastToast(page), saved);
    });
  });

  test('from the gate the report has no account context and is saved for later', async () => {
    await withPage(shared, {}, async ({ page }) => {
      await page.waitForSelector('.gate');
      await page.click('#btn-report-bug');
      assert.equal(await page.textContent('.modal-subtitle'), 'Not signed in');
      assert.equal(await page.locator('#bug-offline-notice').count(), 1);
      assert.equal(await page.inputValue('#bug-details'), '');
    });
  });

  test('the subtitle names the vault last opened, or "No vault"', async () => {
    await withPage(shared, shellOptions(threeVaults({ vault_id: '' })), async ({ page }) => {
      await openSettings(page);
      await page.click('.settings-view #btn-report-bug');
      assert.equal(await page.textContent('.modal-subtitle'), 'ada@example.invalid - No vault');
      await page.keyboard.press('Escape');
      await page.click('[data-nav="vaults"]');
      await page.click('[data-vault-detail="vault-2"]');
      await page.keyboard.press('Escape');
      await page.click('[data-nav="settings"]');
      await page.click('.settings-view #btn-report-bug');
      assert.equal(await page.textContent('.modal-subtitle'), 'ada@example.invalid - Research (research)');
    });
  });
});

describe('Diagnostics view', () => {
  test('the three cards with the bridge, the gateway and the device binding', async () => {
    const status = signedIn({ security_id: 'ins_00112233445566778899aabbccddeeff', mcp_binary_path: '/opt/velmorix/resources/velmor-client' });
    await withPage(shared, shellOptions(status), async ({ page, standIn }) => {
      await page.click('[data-nav="diagnostics"]');
      await page.waitForSelector('.diagnostics-view');
      assert.equal(await page.textContent('.diagnostics-view h1'), 'Diagnostics & IPC Health');
      assert.equal(await page.textContent('.diagnostics-view #btn-restart-bridge'), 'Restart Bridge');
      const cards = await page.$$eval('.diag-card', (items) => items.map((card) => ({
        title: card.querySelector('h2').textContent,
        rows: [...card.querySelectorAll('.diag-row')].map((row) => `${row.children[0].textContent} ${row.children[1].textContent}`),
        lines: [...card.querySelectorAll('p')].map((line) => line.textContent),
      })));
      const latency = cards[0].rows[1];
      assert.match(latency, /^Local Latency: \d+ms$/);
      cards[0].rows[1] = 'Local Latency:';
      assert.deepEqual(cards, [
        { title: 'Local Bridge IPC', rows: ['Bridge Process: Running', 'Local Latency:', 'Binary Verified: Yes'], lines: ['/opt/velmorix/resources/velmor-client'] },
        { title: 'Cloud Sync & Gateway', rows: ['Gateway Status: Connected'], lines: ['https://gateway.test.invalid'] },
        { title: 'Security & Crypto', rows: ['Cipher: AES-256-GCM', 'Passphrase Saved: Yes (Encrypted)', 'Device binding: ins_0011223344...'], lines: ['Key derivation: Argon2id with per-vault salt'] },
      ]);
      assert.equal(await page.getAttribute('.diag-row .diag-value', 'class'), 'diag-value live');
      // "Restart Bridge" restarts the local connection, as the Connected Apps view's button does.
      await standIn.clearCalls();
      await page.click('.diagnostics-view #btn-restart-bridge');
      assert.equal(await lastToast(page), 'Connection ready');
      assert.deepEqual(await standIn.argsOf('client_bridge_restart'), [{}]);
    });
  });

  test('without a gateway it names the built-in service; a stopped bridge and missing values', async () => {
    const status = signedIn({ gateway_url: '', server_ok: false, passphrase_saved: false, security_id: '', mcp_binary_ready: false, mcp_binary_path: '' });
    const options = shellOptions(status, { standing: { client_bridge_status: { result: { running: false, phase: 'signed_out', last_error: null } }, client_bridge_restart: { error: 'Sign in to Velmorix first.' } } });
    await withPage(shared, options, async ({ page }) => {
      await page.click('[data-nav="diagnostics"]');
      await page.waitForSelector('.diagnostics-view');
      const values = await page.$$eval('.diag-card .diag-row', (rows) => rows.map((row) => row.children[1].textContent));
      assert.deepEqual([values[0], values[2], values[3], values[5], values[6]], ['Stopped', 'No', 'Disconnected', 'No', 'Bound to device']);
      assert.equal(await page.textContent('#diag-binary-path'), 'Default installation');
      assert.equal(await page.textContent('#diag-gateway-url'), BUILT_IN_GATEWAY);
      assert.equal(await page.getAttribute('.diag-row .diag-value', 'class'), 'diag-value bad');
    });
  });
});

describe('layout', () => {
  test('at 800 x 600 neither Settings nor Diagnostics scrolls the document; the view area does', async () => {
    const status = threeVaults({ mcp_binary_path: '/opt/velmorix/resources/a/very/long/installation/path/velmor-client' });
    await withPage(shared, shellOptions(status, { viewport: { width: 800, height: 600 } }), async ({ page }) => {
      for (const view of ['settings', 'diagnostics']) {
        await page.click(`[data-nav="${view}"]`);
        await page.waitForSelector(`.${view}-view`);
        const sizes = await page.evaluate(() => ({
          document: [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight],
          window: [innerWidth, innerHeight],
        }));
        assert.deepEqual(sizes.document, sizes.window, view);
      }
      await page.click('[data-nav="settings"]');
      const view = await page.evaluate(() => {
        const area = document.getElementById('view');
        return area.scrollHeight > area.clientHeight;
      });
      assert.equal(view, true, 'Settings is taller than 600 px and scrolls inside the view area');
    });
  });
});

// The first-vault screen, the Vaults view with its open-vault switches, and the vault dialogs with
// hold-to-confirm, in a real browser against the stand-in of the native side.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { friendlyError } from '../src/format/friendly.js';
import { usePageServer, withPage } from './support/browser.mjs';
import { signedIn } from './support/status.mjs';
import { lastToast, shellOptions } from './support/shell.mjs';
import { dialogSettled } from './support/dialog.mjs';

const shared = usePageServer();
const START = Date.parse('2026-12-16T12:00:00Z');

// The first vault is protected through the account (the service holds its recovery capsule); the
// other two are older vaults with passwords of their own.
const VAULTS = [
  { id: 'vault-1', user_vault_id: 'primary', name: 'Primary', locked: false, locked_reason: '', has_capsule: true },
  { id: 'vault-2', user_vault_id: 'research', name: 'Research', locked: false, locked_reason: '', has_capsule: false },
  { id: 'vault-3', user_vault_id: 'codebase', name: 'Codebase', locked: false, locked_reason: '', has_capsule: false },
];

function threeVaults(overrides = {}) {
  return signedIn({ vaults: VAULTS, vault_count: 3, open_vault_ids: ['vault-1', 'vault-2'], max_open_vaults: 2, ...overrides });
}

async function openVaults(page) {
  await page.click('[data-nav="vaults"]');
  await page.waitForSelector('.vault-card');
}

// Details, Delete, the typed confirmation, then the hold dialog.
// Under a paused clock the dialog's first-field focus waits for the clock; it is let run first.
async function openDeleteHold(page, vaultId) {
  await openVaults(page);
  await page.click(`[data-vault-detail="${vaultId}"]`);
  await page.click('[data-vault-delete]');
  await page.fill('#vault-delete-confirm', 'DELETE');
  await page.click('#btn-vault-delete-next');
  await page.waitForSelector('#btn-hold-delete');
  await page.clock.runFor(100);
}

async function openResetHold(page, vaultId) {
  await openVaults(page);
  await page.click(`[data-vault-detail="${vaultId}"]`);
  await page.click('[data-vault-reset]');
  await page.click('#btn-reset-warning-2');
  await page.click('#btn-reset-hold-stage');
  await page.waitForSelector('#btn-hold-reset');
  await page.clock.runFor(100);
}

async function pressHoldButton(page, selector) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
}

describe('hold to confirm', () => {
  test('a pointer hold released at 2.9 s sends nothing; a 3 s hold deletes with the chosen PIN', async () => {
    await withPage(shared, shellOptions(threeVaults(), { clock: START }), async ({ page, standIn }) => {
      await openDeleteHold(page, 'vault-2');
      // Without the password option the account PIN is the one credential: no choice is offered.
      assert.equal(await page.locator('#vault-delete-proof-kind').count(), 0);
      assert.doesNotMatch(await page.textContent('.modal-body'), /Confirm with/);
      assert.equal(await page.textContent('label[for="vault-delete-passcode"]'), 'Account PIN');
      assert.equal(await page.getAttribute('#vault-delete-passcode', 'placeholder'), 'Enter your account PIN');

      // An empty credential refuses to start and keeps the focus in the field.
      await pressHoldButton(page, '#btn-hold-delete');
      assert.equal(await lastToast(page), 'Enter your account PIN before holding.');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'vault-delete-passcode');
      await page.clock.runFor(3500);
      await page.mouse.up();

      await page.fill('#vault-delete-passcode', ' 1234');
      await pressHoldButton(page, '#btn-hold-delete');
      await page.clock.runFor(2900);
      assert.equal(await page.getAttribute('#btn-hold-delete', 'class'), 'hold-btn holding');
      await page.mouse.up();
      assert.equal(await page.getAttribute('#btn-hold-delete', 'class'), 'hold-btn');
      await page.clock.runFor(1000);
      assert.deepEqual(await standIn.calls('client_delete_vault'), []);

      await standIn.reply('client_delete_vault', { result: threeVaults({ vaults: [VAULTS[0], VAULTS[2]], vault_count: 2, open_vault_ids: ['vault-1'] }) });
      await pressHoldButton(page, '#btn-hold-delete');
      await page.clock.runFor(3000);
      await standIn.waitForCalls('client_delete_vault');
      await page.mouse.up();
      // The credential is sent as typed.
      assert.deepEqual(await standIn.argsOf('client_delete_vault'), [{ vaultId: 'vault-2', passcode: ' 1234', proofKind: 'pin' }]);
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.equal(await lastToast(page), 'Vault deleted');
      assert.equal(await page.locator('.vault-card').count(), 2);
    });
  });

  test('a hold ends only by what started it: the pointer leaving ends a pointer hold, never a key hold', async () => {
    await withPage(shared, shellOptions(threeVaults(), { clock: START }), async ({ page, standIn }) => {
      await openDeleteHold(page, 'vault-2');
      await page.fill('#vault-delete-passcode', '1234');
      const box = await page.locator('#btn-hold-delete').boundingBox();
      const away = async () => page.mouse.move(box.x + box.width / 2, box.y - 200);

      await pressHoldButton(page, '#btn-hold-delete');
      await page.clock.runFor(1000);
      await away();
      assert.equal(await page.getAttribute('#btn-hold-delete', 'class'), 'hold-btn');
      await page.mouse.up();
      await page.clock.runFor(3000);
      assert.deepEqual(await standIn.calls('client_delete_vault'), []);

      // The pointer rests on the button as a Space hold starts, then leaves it.
      await standIn.reply('client_delete_vault', { result: threeVaults({ vaults: [VAULTS[0], VAULTS[2]], vault_count: 2, open_vault_ids: ['vault-1'] }) });
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.focus('#btn-hold-delete');
      await page.keyboard.down(' ');
      await page.clock.runFor(1000);
      await away();
      assert.equal(await page.getAttribute('#btn-hold-delete', 'class'), 'hold-btn holding');
      await page.clock.runFor(2000);
      await standIn.waitForCalls('client_delete_vault');
      await page.keyboard.up(' ');
      assert.deepEqual(await standIn.argsOf('client_delete_vault'), [{ vaultId: 'vault-2', passcode: '1234', proofKind: 'pin' }]);
    });
  });

  test('Enter held for 3 s resets once, key repeat does not restart it, and a failed reset can be held again', async () => {
    const status = threeVaults({ vault_management_password: true });
    await withPage(shared, shellOptions(status, { clock: START }), async ({ page, standIn }) => {
      await openResetHold(page, 'vault-1');
      assert.equal(await page.textContent('label[for="vault-reset-passphrase"]'), 'Account PIN or password');
      await page.selectOption('#vault-reset-proof-kind', 'password');
      await page.fill('#vault-reset-passphrase', 'account password');
      await standIn.reply('client_reset_vault', { error: 'The service could not complete the reset.' }, { result: status });

      await page.focus('#btn-hold-reset');
      await page.keyboard.down('Enter');
      await page.clock.runFor(2000);
      // A second key down while the key is held is a repeat.
      await page.keyboard.down('Enter');
      await page.clock.runFor(999);
      assert.deepEqual(await standIn.calls('client_reset_vault'), []);
      await page.clock.runFor(1);
      await standIn.waitForCalls('client_reset_vault', 1);
      await page.keyboard.up('Enter');
      // The failure leaves the dialog open, the button enabled and idle.
      await page.waitForSelector('#btn-hold-reset:not([disabled])');
      assert.equal(await page.getAttribute('#btn-hold-reset', 'class'), 'hold-btn');
      assert.equal(await lastToast(page), friendlyError('The service could not complete the reset.'));

      await page.keyboard.down('Enter');
      await page.clock.runFor(3000);
      await standIn.waitForCalls('client_reset_vault', 2);
      await page.keyboard.up('Enter');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.deepEqual(await standIn.argsOf('client_reset_vault'), [
        { vaultId: 'vault-1', passphrase: 'account password', proofKind: 'password' },
        { vaultId: 'vault-1', passphrase: 'account password', proofKind: 'password' },
      ]);
      assert.equal(await lastToast(page), 'Vault reset. It is fresh and empty now.');
    });
  });

  test("without account-password management the reset asks for what the user has: the vault's own password, else the account PIN", async () => {
    const hint = (lead) => `${lead} Your vault's name and account access will stay the same.`;
    const cases = [
      // An older vault with a password of its own: that password, sent as the legacy proof.
      {
        vaultId: 'vault-3',
        prompt: { label: "This vault's passphrase", placeholder: "Enter this vault's passphrase", hint: hint('Enter it again to confirm this reset.') },
        empty: "Enter this vault's passphrase before holding.",
        credential: 'vault secret',
        proofKind: 'legacy',
      },
      // A vault protected through the account has no password to ask for: the account PIN.
      {
        vaultId: 'vault-1',
        prompt: { label: 'Account PIN', placeholder: 'Enter your account PIN', hint: hint("Your account's recovery PIN confirms this reset.") },
        empty: 'Enter your account PIN before holding.',
        credential: '2468',
        proofKind: 'pin',
      },
    ];
    for (const { vaultId, prompt, empty, credential, proofKind } of cases) {
      await withPage(shared, shellOptions(threeVaults(), { clock: START }), async ({ page, standIn }) => {
        await openResetHold(page, vaultId);
        assert.equal(await page.locator('#vault-reset-proof-kind').count(), 0);
        const shown = await page.evaluate(() => ({
          label: document.querySelector('label[for="vault-reset-passphrase"]').textContent,
          placeholder: document.getElementById('vault-reset-passphrase').placeholder,
          hint: document.querySelector('#vault-reset-passphrase + .field-hint').textContent,
        }));
        assert.deepEqual(shown, prompt, vaultId);
        await page.focus('#btn-hold-reset');
        await page.keyboard.down(' ');
        await page.clock.runFor(100);
        await page.keyboard.up(' ');
        assert.equal(await lastToast(page), empty);
        await page.fill('#vault-reset-passphrase', credential);
        await page.focus('#btn-hold-reset');
        await page.keyboard.down(' ');
        await page.clock.runFor(3000);
        await standIn.waitForCalls('client_reset_vault');
        await page.keyboard.up(' ');
        assert.deepEqual(await standIn.argsOf('client_reset_vault'), [{ vaultId, passphrase: credential, proofKind }]);
      });
    }
  });

  test('closing the dialog during a hold cancels it', async () => {
    await withPage(shared, shellOptions(threeVaults(), { clock: START }), async ({ page, standIn }) => {
      for (const close of [() => page.keyboard.press('Escape'), () => page.click('#btn-close-modal-2')]) {
        await openDeleteHold(page, 'vault-2');
        await page.fill('#vault-delete-passcode', '1234');
        await page.focus('#btn-hold-delete');
        await page.keyboard.down('Enter');
        await page.clock.runFor(1500);
        await close();
        await page.waitForSelector('.modal-overlay', { state: 'detached' });
        await page.clock.runFor(5000);
        await page.keyboard.up('Enter');
      }
      assert.deepEqual(await standIn.calls('client_delete_vault'), []);
    });
  });
});

describe('vault dialogs', () => {
  test('the typed confirmation accepts DELETE with spaces around it and nothing else', async () => {
    await withPage(shared, shellOptions(threeVaults()), async ({ page }) => {
      await openVaults(page);
      await page.click('[data-vault-detail="vault-2"]');
      await page.click('[data-vault-delete]');
      await dialogSettled(page);
      for (const typed of ['delete', 'DELET', 'DELETE DELETE', '']) {
        await page.fill('#vault-delete-confirm', typed);
        await page.click('#btn-vault-delete-next');
        assert.equal(await page.textContent('.modal-title'), 'Delete vault?', typed);
      }
      assert.equal(await lastToast(page), 'Type DELETE in all caps to confirm.');
      await page.fill('#vault-delete-confirm', ' DELETE ');
      await page.click('#btn-vault-delete-next');
      await page.waitForSelector('#btn-hold-delete');
      assert.equal(await page.textContent('.modal-title'), 'Hold to delete');
    });
  });

  test('the details dialog offers Delete only with a second vault or account-password management, and Change password only for a vault with its own', async () => {
    const single = signedIn({ vault_count: 1, vaults: [{ ...signedIn().vaults[0], has_capsule: true }] });
    const ownPassword = (vault) => ({ ...vault, has_capsule: false });
    const cases = [
      { status: single, buttons: ['Copy VaultID', 'Rename', 'Reset'] },
      { status: { ...single, vault_management_password: true }, buttons: ['Copy VaultID', 'Rename', 'Reset', 'Delete'] },
      { status: { ...single, vault_count: 2, can_rename_vault: false }, buttons: ['Copy VaultID', 'Reset', 'Delete'] },
      { status: { ...single, vaults: [ownPassword(single.vaults[0])] }, buttons: ['Copy VaultID', 'Rename', 'Change password', 'Reset'] },
      {
        status: { ...single, vault_count: 2, can_delete_vault: false, vaults: [{ ...ownPassword(single.vaults[0]), locked: true, locked_reason: 'Enter its password.' }] },
        buttons: ['Copy VaultID', 'Rename', 'Change password'],
      },
    ];
    for (const { status, buttons } of cases) {
      await withPage(shared, shellOptions(status), async ({ page }) => {
        await openVaults(page);
        await page.click('[data-vault-detail="vault-1"]');
        assert.deepEqual(await page.$$eval('.modal .dialog-actions button', (list) => list.map((b) => b.textContent)), buttons, JSON.stringify(status.vaults));
      });
    }
  });

  test('create, rename and change password send exactly their arguments after their checks', async () => {
    const status = threeVaults({ vault_limit: 5 });
    await withPage(shared, shellOptions(status), async ({ page, standIn }) => {
      for (const cmd of ['client_rename_vault', 'client_change_vault_passphrase']) await standIn.standing(cmd, { result: status });
      const created = { id: 'vault-4', user_vault_id: 'work-memory', name: 'Work memory', locked: false, locked_reason: '' };
      await standIn.standing('client_create_vault', { result: { ...status, vaults: [...VAULTS, created], vault_count: 4 } });
      await openVaults(page);
      await page.click('#btn-create-vault');
      await dialogSettled(page);
      assert.equal(await page.textContent('.modal-subtitle'), '2 free vault slots');
      await page.fill('#vault-name', 'Work memory');
      await page.fill('#vault-alias', 'work-memory');
      await page.fill('#vault-pin', '12a4');
      await page.click('#btn-vault-submit');
      assert.equal(await lastToast(page), 'Enter your recovery PIN (4-10 digits).');
      await page.fill('#vault-pin', '2468');
      await page.fill('#vault-alias', '   ');
      await page.click('#btn-vault-submit');
      assert.equal(await lastToast(page), 'Add a vault name and identifier.');
      // Enter in any field submits, as the button does.
      await page.fill('#vault-alias', ' work-memory ');
      await page.press('#vault-name', 'Enter');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.deepEqual(await standIn.argsOf('client_create_vault'), [{ displayName: 'Work memory', userVaultId: 'work-memory', passphrase: '', passcode: '2468' }]);
      // The user lands on the new vault: its card in the Vaults view, highlighted, its Details focused.
      await page.waitForSelector('.vault-card.selected [data-vault-detail="vault-4"]');
      assert.equal(await page.locator('.vault-card.selected').count(), 1);
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.vaultDetail), 'vault-4');
      assert.equal(await page.getAttribute('[data-nav="vaults"]', 'class').then((c) => c.includes('active')), true);

      await openVaults(page);
      await page.click('[data-vault-detail="vault-2"]');
      await page.click('[data-vault-rename]');
      await dialogSettled(page);
      assert.equal(await page.inputValue('#vault-rename-input'), 'Research');
      await page.fill('#vault-rename-input', '  ');
      await page.click('#btn-vault-rename-submit');
      assert.equal(await lastToast(page), 'Enter a vault name.');
      await page.fill('#vault-rename-input', ' Research notes ');
      await page.click('#btn-vault-rename-submit');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.deepEqual(await standIn.argsOf('client_rename_vault'), [{ vaultId: 'vault-2', displayName: 'Research notes' }]);

      await page.click('[data-vault-detail="vault-2"]');
      await page.click('[data-vault-password]');
      await dialogSettled(page);
      const fill = async (old, next, confirm, pin) => {
        await page.fill('#vault-password-old', old);
        await page.fill('#vault-password-new', next);
        await page.fill('#vault-password-confirm', confirm);
        await page.fill('#vault-password-pin', pin);
        await page.click('#btn-vault-password-submit');
      };
      const mismatch = "Enter this vault's current password and match the new 8+ character password twice.";
      // Eight code units but four characters is too short.
      const clef4 = '\u{1D11E}'.repeat(4);
      for (const values of [['', 'new secret', 'new secret', '1234'], ['old', clef4, clef4, '1234'], ['old', 'new secret', 'new secreT', '1234']]) {
        await fill(...values);
        assert.equal(await lastToast(page), mismatch, values.join('|'));
      }
      await fill('old secret', 'new secret', 'new secret', '123');
      assert.equal(await lastToast(page), 'Enter your 4-10 digit recovery PIN.');
      await fill('old secret', 'new secret', 'new secret', '1234');
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.deepEqual(await standIn.argsOf('client_change_vault_passphrase'), [
        { vaultId: 'vault-2', oldPassphrase: 'old secret', newPassphrase: 'new secret', passcode: '1234' },
      ]);
      assert.equal(await lastToast(page), 'Vault password changed. Connected apps keep working.');
    });
  });

  test('the second reset warning has its Cancel where the first one had Continue', async () => {
    await withPage(shared, shellOptions(threeVaults()), async ({ page, standIn }) => {
      await openVaults(page);
      await page.click('[data-vault-detail="vault-1"]');
      await page.click('[data-vault-reset]');
      await page.waitForSelector('#btn-reset-warning-2');
      await dialogSettled(page);
      const first = await page.locator('#btn-reset-warning-2').boundingBox();
      const x = first.x + first.width / 2;
      const y = first.y + first.height / 2;
      await page.click('#btn-reset-warning-2');
      await page.waitForSelector('#btn-reset-hold-stage');
      await dialogSettled(page);
      // Where the first Continue was, the second warning has its Cancel: the second click of a
      // double click there cancels instead of reaching the hold stage.
      assert.deepEqual(await page.$$eval('.modal-footer button', (list) => list.map((b) => b.textContent)), ['Continue', 'Cancel']);
      assert.equal(await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.id, [x, y]), 'btn-close-modal-2');
      await page.mouse.click(x, y);
      await page.waitForSelector('.modal-overlay', { state: 'detached' });
      assert.equal(await page.locator('#btn-hold-reset').count(), 0);
      assert.deepEqual(await standIn.calls('client_reset_vault'), []);
    });
  });

  test('at the vault limit the add button is disabled and the notice shows', async () => {
    await withPage(shared, shellOptions(threeVaults({ vault_limit: 3 })), async ({ page }) => {
      await openVaults(page);
      assert.equal(await page.isDisabled('#btn-create-vault'), true);
      assert.match(await page.textContent('.view-section'), /3\/3 usable slots[\s\S]*This account is at its current vault limit\./);
    });
  });
});

describe('open-vault switches', () => {
  test('a third open vault with a limit of 2 is refused and turns back off; closing one sends the rest', async () => {
    await withPage(shared, shellOptions(threeVaults()), async ({ page, standIn }) => {
      await openVaults(page);
      await page.click('.open-vault-toggle[data-vault-id="vault-3"]');
      assert.equal(await lastToast(page), 'Only 2 vaults can be open at once.');
      assert.equal(await page.isChecked('.open-vault-toggle[data-vault-id="vault-3"]'), false);
      assert.deepEqual(await standIn.calls('client_set_open_vaults'), []);

      await standIn.reply('client_set_open_vaults', { result: threeVaults({ open_vault_ids: ['vault-1'] }) });
      await page.click('.open-vault-toggle[data-vault-id="vault-2"]');
      await standIn.waitForCalls('client_set_open_vaults');
      assert.deepEqual(await standIn.argsOf('client_set_open_vaults'), [{ vaultIds: ['vault-1'] }]);
      await page.waitForFunction(() => !document.querySelector('.open-vault-toggle[data-vault-id="vault-2"]').checked);
      assert.equal(await lastToast(page), 'Open vaults updated');
    });
  });

  test('a refused change puts the switch back; a locked vault cannot be switched', async () => {
    const status = threeVaults({ vaults: [VAULTS[0], VAULTS[1], { ...VAULTS[2], locked: true, locked_reason: 'Unlock it on this device first.' }], max_open_vaults: 3 });
    await withPage(shared, shellOptions(status), async ({ page, standIn }) => {
      await openVaults(page);
      assert.equal(await page.isDisabled('.open-vault-toggle[data-vault-id="vault-3"]'), true);
      assert.equal(await page.getAttribute('.vault-card:nth-child(3) .switch', 'title'), 'Unlock it on this device first.');
      await standIn.reply('client_set_open_vaults', { error: 'Sign in again before changing open vaults.' });
      await page.click('.open-vault-toggle[data-vault-id="vault-1"]');
      await standIn.waitForCalls('client_set_open_vaults');
      await page.waitForSelector('.toast.error');
      assert.equal(await page.isChecked('.open-vault-toggle[data-vault-id="vault-1"]'), true);
    });
  });
});

describe('first vault', () => {
  test('the first vault is set up with the typed name and PIN and leads to the Overview', async () => {
    const pending = signedIn({ primary_vault_setup_required: true, vaults: [], vault_id: '', vault_count: 0, has_passcode: false });
    const options = shellOptions(pending, { waitFor: '#btn-primary-vault-submit' });
    await withPage(shared, options, async ({ page, standIn }) => {
      assert.equal(await page.textContent('label[for="primary-vault-pin"]'), 'Choose a recovery PIN');
      assert.equal(await page.locator('.titlebar #btn-win-close').count(), 1);
      await page.fill('#primary-vault-name', 'My memories');
      for (const pin of ['123', '12345678901', '12 4']) {
        await page.fill('#primary-vault-pin', pin);
        await page.click('#btn-primary-vault-submit');
        assert.equal(await lastToast(page), 'Enter a recovery PIN of 4-10 digits.', pin);
      }
      await page.fill('#primary-vault-name', '   ');
      await page.fill('#primary-vault-pin', '0000');
      await page.click('#btn-primary-vault-submit');
      assert.equal(await lastToast(page), 'Add a vault name and identifier.');
      assert.deepEqual(await standIn.calls('client_setup_primary_vault'), []);

      await page.fill('#primary-vault-name', ' My memories ');
      await standIn.standing('client_status', { result: signedIn() });
      await standIn.reply('client_setup_primary_vault', { result: signedIn() });
      await page.click('#btn-primary-vault-submit');
      await page.waitForSelector('.app-shell');
      assert.deepEqual(await standIn.argsOf('client_setup_primary_vault'), [{ displayName: 'My memories', userVaultId: 'primary', passphrase: '', passcode: '0000' }]);
      assert.equal(await page.getAttribute('[data-nav="overview"]', 'aria-current'), 'page');
      assert.equal(await page.textContent('#strip-bridge-text'), 'Local Bridge Active');
    });
  });

  test('a first-vault setup that the service refuses with a bare code reads in words, offers a report and keeps the raw text', async () => {
    const pending = signedIn({ primary_vault_setup_required: true, vaults: [], vault_id: '', vault_count: 0, has_passcode: false });
    await withPage(shared, shellOptions(pending, { waitFor: '#btn-primary-vault-submit' }), async ({ page, standIn }) => {
      const raw = 'not found [code: NOT_FOUND] [request_id: r-4]';
      await standIn.reply('client_setup_primary_vault', { error: raw });
      await page.fill('#primary-vault-name', 'My memories');
      await page.fill('#primary-vault-pin', '2468');
      await page.click('#btn-primary-vault-submit');
      assert.equal(await lastToast(page), 'The service could not find what Velmor asked for.');
      assert.doesNotMatch(await page.textContent('body'), /\[code: |NOT_FOUND/);
      await page.click('.toast.error .btn-toast-report');
      await page.waitForSelector('#bug-details');
      assert.equal(await page.inputValue('#bug-details'), raw);
    });
  });

  test('a background refresh keeps what was typed and where', async () => {
    const pending = signedIn({ primary_vault_setup_required: true, vaults: [], vault_id: '', vault_count: 0, has_passcode: true });
    await withPage(shared, shellOptions(pending, { clock: START, waitFor: '#btn-primary-vault-submit' }), async ({ page, standIn }) => {
      assert.equal(await page.textContent('label[for="primary-vault-pin"]'), 'Recovery PIN');
      await page.fill('#primary-vault-pin', '97531');
      await page.fill('#primary-vault-name', 'Half typ');
      const before = (await standIn.calls('client_status')).length;
      await page.clock.runFor(61000);
      await page.waitForFunction((n) => window.__standIn.calls.filter((c) => c.cmd === 'client_status').length > n, before);
      await page.keyboard.type('ed');
      assert.equal(await page.inputValue('#primary-vault-name'), 'Half typed');
      assert.equal(await page.inputValue('#primary-vault-pin'), '97531');
    });
  });
});

describe('injection', () => {
  test('vault names are shown as text on the cards, in the details and in the dialogs', async () => {
    const names = ['"><img src=x onerror="window.__ran=1">', "' onmouseover='window.__ran=2' x='"];
    const vaults = names.map((name, i) => ({ id: `vault-${i + 1}`, user_vault_id: `alias-${i}`, name, locked: false, locked_reason: '' }));
    const status = signedIn({ vaults, vault_count: 2, open_vault_ids: ['vault-1'] });
    await withPage(shared, shellOptions(status), async ({ page }) => {
      await openVaults(page);
      assert.deepEqual(await page.$$eval('.vault-card h3', (list) => list.map((h) => h.textContent)), names);
      await page.hover('.vault-card:nth-child(2) h3');
      await page.click('[data-vault-detail="vault-2"]');
      assert.equal(await page.textContent('.modal-title'), names[1]);
      await page.click('[data-vault-delete]');
      assert.ok((await page.textContent('.modal-body')).includes(`deletes "${names[1]}"`));
      await page.click('#btn-close-modal');
      await page.click('[data-nav="overview"]');
      assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
      assert.equal(await page.evaluate(() => window.__ran), undefined);
    });
  });
});

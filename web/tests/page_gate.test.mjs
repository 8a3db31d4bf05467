// The splash, the sign-in gate, the legal dialogs, sign-in and registration, the password reset,
// preview mode, the deletion section and the admission queue, in a real browser against the
// stand-in of the native side.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { usePageServer, withPage } from './support/browser.mjs';
import { BRIDGE_READY, signedIn, signedOut } from './support/status.mjs';
import { toastTexts } from './support/shell.mjs';
import { dialogSettled } from './support/dialog.mjs';

const shared = usePageServer();

const EMAIL_TAKEN = 'An account with that email already exists. Sign in or use a different email.';
const USERNAME_TAKEN = 'That username is already taken. Choose another.';
const CLEF4 = '\u{1D11E}'.repeat(4); // four code points outside the BMP, eight code units

async function openRegistration(page, options) {
  await page.click('#btn-open-register');
  await page.waitForSelector('#legal-accept');
  await page.check('#legal-accept');
  await page.click('#btn-legal-continue');
  await page.waitForSelector('#auth-username');
  await dialogSettled(page, options);
}

async function openSignIn(page, options) {
  await page.click('#btn-open-signin');
  await page.waitForSelector('#auth-passphrase');
  await dialogSettled(page, options);
}

async function fillRegistration(page, values) {
  const all = { email: 'new@example.invalid', username: 'newcomer', passphrase: 'correct horse', confirm: null, pin: '2468', ...values };
  await page.fill('#auth-email', all.email);
  await page.fill('#auth-username', all.username);
  await page.fill('#auth-passphrase', all.passphrase);
  await page.fill('#auth-confirm', all.confirm ?? all.passphrase);
  await page.fill('#auth-pin', all.pin);
}

async function fieldErrors(page) {
  return page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('.modal .field-error')].map((line) => [line.id.replace(/-error$/, ''), line.textContent]).filter(([, text]) => text),
    ),
  );
}

// The alpha of a logo image's corner and centre pixels, once it has loaded: the logo sits on
// whatever is behind it, with no square of its own.
async function logoAlpha(page, selector) {
  return page.$eval(selector, async (img) => {
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    const alpha = (x, y) => context.getImageData(x, y, 1, 1).data[3];
    const last = img.naturalWidth - 1;
    return { corners: [alpha(0, 0), alpha(last, 0), alpha(0, last), alpha(last, last)], centre: alpha(last >> 1, last >> 1) };
  });
}

describe('splash and gate', () => {
  test('the splash shows until the first status, then the gate with the connection state', async () => {
    await withPage(shared, { queued: { client_status: [{ hold: 'first' }] }, waitFor: '.splash' }, async ({ page, standIn }) => {
      assert.match(await page.textContent('.splash'), /VELMOR[\s\S]*Verifying the Velmor connection…/);
      assert.equal(await page.getAttribute('.splash-logo', 'draggable'), 'false');
      assert.deepEqual(await logoAlpha(page, '.splash-logo'), { corners: [0, 0, 0, 0], centre: 255 });
      await standIn.waitForHold('first');
      await standIn.release('first', { result: signedOut() });
      await page.waitForSelector('.gate');
      assert.equal(await page.textContent('.conn-pill'), 'Connected');
      assert.equal(await page.textContent('#connection-headline'), 'Connected to Velmorix');
      assert.equal(await page.isEnabled('#btn-open-signin'), true);
      assert.equal(await page.isEnabled('#btn-open-register'), true);
      assert.equal(await page.locator('#btn-check-gateway').count(), 0);
      assert.match(await page.textContent('.gate-version'), /^v\d+\.\d+\.\d+/);
      assert.deepEqual(await logoAlpha(page, '.gate-logo'), { corners: [0, 0, 0, 0], centre: 255 });
    });
  });

  test('an unreachable service disables sign-in and registration; Retry refreshes at once', async () => {
    const down = signedOut({ server_ok: false, server_error: 'error sending request' });
    // The clock stands still, so the page's own retry of the failed refresh (2 s later) cannot
    // find the service back before the click does.
    const options = { clock: Date.parse('2026-12-16T12:00:00Z'), standing: { client_status: { result: down } }, waitFor: '.gate' };
    await withPage(shared, options, async ({ page, standIn }) => {
      assert.equal(await page.textContent('.conn-pill'), 'Connection issue');
      assert.equal(await page.isDisabled('#btn-open-signin'), true);
      assert.equal(await page.isDisabled('#btn-open-register'), true);
      assert.equal(await page.textContent('#connection-headline'), 'Reconnecting…');
      const before = (await standIn.calls('client_status')).length;
      await standIn.standing('client_status', { result: signedOut() });
      await page.click('#btn-check-gateway');
      await page.waitForSelector('#btn-open-signin:not([disabled])');
      assert.ok((await standIn.calls('client_status')).length > before);
      assert.equal(await page.locator('#btn-check-gateway').count(), 0);
    });
  });

  test('the deletion section reports a saved receipt and checks it on request', async () => {
    const deletion = { available: true, complete: false, receipt: { receipt_id: 'del_42' } };
    await withPage(shared, { standing: { client_deletion_status: { result: deletion } }, waitFor: '#deletion-status-summary' }, async ({ page, standIn }) => {
      assert.equal(await page.textContent('#deletion-status-summary'), 'Deletion in progress. Reference: del_42');
      await standIn.reply('client_deletion_status', { result: { available: true, complete: false, receipt: { receipt_id: 'del_42', phase: 'purging' } } });
      await page.click('#btn-check-deletion-status');
      await page.waitForFunction(() => document.getElementById('deletion-status-summary').textContent.endsWith('purging.'));
      assert.equal(await page.textContent('#deletion-status-summary'), 'Deletion is in progress. Reference: del_42. Current stage: purging.');
      await standIn.reply('client_deletion_status', { error: 'service unavailable' });
      await page.click('#btn-check-deletion-status');
      await page.waitForSelector('.toast.error');
      assert.deepEqual(await toastTexts(page), ['Could not check deletion progress: service unavailable']);
    });
  });
});

describe('terms and registration', () => {
  test('Continue needs the acceptance box; the terms show sanitised Markdown with the privacy table', async () => {
    await withPage(shared, { waitFor: '.gate' }, async ({ page }) => {
      await page.click('#btn-open-register');
      await page.waitForSelector('#legal-accept');
      assert.equal(await page.textContent('.modal-title'), 'Terms of Service and EULA');
      assert.ok((await page.textContent('.legal-accept')).includes('(version 2026-10-08)'));
      assert.ok(await page.locator('.modal .legal-text h1').count() >= 1);
      assert.equal(await page.locator('.modal details .legal-text table').count(), 1);
      await page.click('#btn-legal-continue');
      await page.waitForSelector('.toast.error');
      assert.deepEqual(await toastTexts(page), ['Accept the Terms to continue.']);
      assert.equal(await page.locator('#auth-username').count(), 0);
      await page.check('#legal-accept');
      await page.click('#btn-legal-continue');
      await page.waitForSelector('#auth-username');
      assert.equal(await page.locator('.modal-overlay').count(), 1, 'one dialog at a time');
    });
  });

  test('validation stops at the first failure under its field and never calls the native side', async () => {
    await withPage(shared, { waitFor: '.gate' }, async ({ page, standIn }) => {
      await openRegistration(page);
      const cases = [
        [{ email: '   ' }, { 'auth-email': 'Enter your email or username.' }],
        [{ passphrase: '' }, { 'auth-passphrase': 'Use a password with at least 8 characters.' }],
        [{ passphrase: 'seven77' }, { 'auth-passphrase': 'Use a password with at least 8 characters.' }],
        // Eight UTF-16 code units, but four characters.
        [{ passphrase: CLEF4 }, { 'auth-passphrase': 'Use a password with at least 8 characters.' }],
        [{ email: 'not-an-address' }, { 'auth-email': 'Enter a valid email address.' }],
        [{ username: '  ' }, { 'auth-username': 'Choose a username.' }],
        [{ pin: '123' }, { 'auth-pin': 'Choose a recovery PIN with 4-10 digits.' }],
        [{ pin: '12345678901' }, { 'auth-pin': 'Choose a recovery PIN with 4-10 digits.' }],
        [{ pin: '12 34' }, { 'auth-pin': 'Choose a recovery PIN with 4-10 digits.' }],
        [{ pin: '١٢٣٤' }, { 'auth-pin': 'Choose a recovery PIN with 4-10 digits.' }],
        [{ confirm: 'correct horsf' }, { 'auth-confirm': 'Passwords do not match.' }],
      ];
      for (const [values, errors] of cases) {
        await fillRegistration(page, values);
        await page.click('#btn-auth-submit');
        assert.deepEqual(await fieldErrors(page), errors, JSON.stringify(values));
        const [id] = Object.keys(errors);
        assert.equal(await page.evaluate(() => document.activeElement.id), id);
      }
      assert.deepEqual(await standIn.calls('client_register'), []);
    });
  });

  test('a registration sends its exact arguments, enables start-up on request and leads to the first vault', async () => {
    const created = signedIn({ primary_vault_setup_required: true, passphrase_saved: false });
    await withPage(shared, { waitFor: '.gate' }, async ({ page, standIn }) => {
      await standIn.reply('client_register', { result: created });
      await standIn.reply('client_set_startup', { result: true });
      await openRegistration(page);
      await fillRegistration(page, { email: ' new@example.invalid ', username: ' newcomer ', pin: '0000', passphrase: `${CLEF4}${CLEF4}` });
      await page.check('#signup-startup');
      await page.uncheck('#auth-remember');
      await page.press('#auth-confirm', 'Enter');
      await page.waitForSelector('.first-vault');
      assert.deepEqual(await standIn.argsOf('client_register'), [
        {
          email: 'new@example.invalid',
          passphrase: `${CLEF4}${CLEF4}`,
          gatewayUrl: '',
          rememberPassphrase: false,
          username: 'newcomer',
          legalAcceptance: { terms_version: '2026-10-08', terms_accepted: true, adult_attested: true },
          pin: '0000',
        },
      ]);
      assert.deepEqual(await standIn.argsOf('client_set_startup'), [{ enabled: true }]);
      assert.deepEqual(await toastTexts(page), ['Account created']);
      assert.equal(await page.locator('.modal-overlay').count(), 0);
    });
  });

  test('a taken e-mail or user name shows under its field; other failures are toasts', async () => {
    await withPage(shared, { waitFor: '.gate' }, async ({ page, standIn }) => {
      await standIn.reply(
        'client_register',
        { error: 'validation error: username is already taken' },
        { error: 'This email is already in use' },
        { error: 'Request failed with status 500' },
      );
      await openRegistration(page);
      await fillRegistration(page, {});
      await page.click('#btn-auth-submit');
      await page.waitForFunction(() => document.getElementById('auth-username-error').textContent !== '');
      assert.deepEqual(await fieldErrors(page), { 'auth-username': USERNAME_TAKEN });
      await page.click('#btn-auth-submit');
      await page.waitForFunction(() => document.getElementById('auth-email-error').textContent !== '');
      assert.deepEqual(await fieldErrors(page), { 'auth-email': EMAIL_TAKEN });
      assert.equal(await page.getAttribute('#auth-email', 'aria-invalid'), 'true');
      await page.click('#btn-auth-submit');
      await page.waitForSelector('.toast.error');
      assert.deepEqual(await toastTexts(page), ['Something went wrong. We’ve logged it and you can report it below.']);
      assert.equal(await page.isEnabled('#btn-auth-submit'), true);
      assert.equal(await page.textContent('#btn-auth-submit'), 'Create account');
    });
  });

  test('the availability check runs 450 ms after typing and drops an answer overtaken by typing', async () => {
    await withPage(shared, { clock: Date.parse('2026-12-16T12:00:00Z'), waitFor: '.gate' }, async ({ page, standIn }) => {
      await openRegistration(page, { clock: true });
      await page.fill('#auth-email', 'taken@example.invalid');
      await page.fill('#auth-username', 'ada');
      await page.clock.runFor(449);
      assert.deepEqual(await standIn.calls('client_registration_availability'), []);
      await standIn.reply('client_registration_availability', { result: { email_available: false, username_available: false } });
      await page.clock.runFor(1);
      await page.waitForFunction(() => document.getElementById('auth-username-error').textContent !== '');
      assert.deepEqual(await standIn.argsOf('client_registration_availability'), [{ email: 'taken@example.invalid', username: 'ada' }]);
      assert.deepEqual(await fieldErrors(page), { 'auth-email': EMAIL_TAKEN, 'auth-username': USERNAME_TAKEN });

      // Typing empties both lines; an answer that arrives after more typing is dropped.
      await standIn.reply('client_registration_availability', { hold: 'slow' });
      await page.fill('#auth-username', 'ada2');
      assert.deepEqual(await fieldErrors(page), {});
      await page.clock.runFor(450);
      await standIn.waitForHold('slow');
      await page.type('#auth-username', 'x');
      await standIn.release('slow', { result: { email_available: false, username_available: false } });
      await standIn.reply('client_registration_availability', { result: { email_available: true, username_available: true } });
      await page.clock.runFor(450);
      await standIn.waitForCalls('client_registration_availability', 3);
      assert.deepEqual(await fieldErrors(page), {});

      // An invalid address or an empty user name asks nothing.
      await page.fill('#auth-email', 'nobody');
      await page.clock.runFor(1000);
      assert.equal((await standIn.calls('client_registration_availability')).length, 3);
    });
  });
});

describe('sign-in', () => {
  test('a typed sign-in that ends queued sends its password with every admission check until admitted', async () => {
    const queued = signedIn({ queued: true, queue_position: 3, queue_active: 40, queue_cap: -1, passphrase_saved: false });
    await withPage(shared, { clock: Date.parse('2026-12-16T12:00:00Z'), waitFor: '.gate' }, async ({ page, standIn }) => {
      await standIn.reply('client_login', { result: queued });
      await standIn.reply('client_check_admission', { result: { ...queued, queue_position: 2 } }, { result: signedIn() });
      await standIn.standing('client_bridge_restart', { result: BRIDGE_READY });
      await openSignIn(page, { clock: true });
      await page.fill('#auth-email', '  ada  ');
      await page.fill('#auth-passphrase', 'pass word');
      await page.press('#auth-passphrase', 'Enter');
      await page.waitForSelector('.queue');
      assert.deepEqual(await standIn.argsOf('client_login'), [{ email: 'ada', passphrase: 'pass word', gatewayUrl: '', rememberPassphrase: true }]);
      assert.deepEqual(await toastTexts(page), ['Server is at capacity: you are #3 in line.']);
      assert.match(await page.textContent('.queue'), /#3\s+in line[\s\S]*40 active, cap unlimited\./);
      await page.clock.runFor(5000);
      await page.waitForFunction(() => document.querySelector('.queue-number')?.textContent === '#2');
      await page.clock.runFor(5000);
      await page.waitForSelector('.app-shell', { state: 'attached' });
      await page.clock.runFor(15000);
      assert.deepEqual(await standIn.argsOf('client_check_admission'), [{ passphrase: 'pass word' }, { passphrase: 'pass word' }]);
    });
  });

  test('a remembered sign-in that ends queued sends no password; the cap shows as a number', async () => {
    const remembered = signedOut({ can_sign_in_remembered: true, remembered_email: 'ada@example.invalid' });
    const queued = signedIn({ queued: true, queue_position: 1, queue_active: 9, queue_cap: 10 });
    await withPage(shared, { clock: Date.parse('2026-12-16T12:00:00Z'), standing: { client_status: { result: remembered } }, waitFor: '.gate' }, async ({ page, standIn }) => {
      await standIn.reply('client_login_remembered', { result: queued });
      await standIn.standing('client_check_admission', { result: queued });
      await standIn.standing('client_bridge_restart', { result: BRIDGE_READY });
      await openSignIn(page, { clock: true });
      assert.equal(await page.inputValue('#auth-email'), 'ada@example.invalid');
      assert.match(await page.textContent('#btn-remembered-login'), /Continue as\s*ada@example\.invalid/);
      await page.click('#btn-remembered-login');
      await page.waitForSelector('.queue');
      assert.deepEqual(await toastTexts(page), ['Your vault is paused: you are #1 in line.']);
      assert.match(await page.textContent('.queue-line'), /9 active, cap 10\./);
      await page.clock.runFor(5000);
      await standIn.waitForCalls('client_check_admission');
      assert.deepEqual(await standIn.argsOf('client_check_admission'), [{ passphrase: null }]);
      assert.deepEqual(await standIn.argsOf('client_login_remembered'), [{}]);
    });
  });

  test('a password typed for a queued sign-in is not kept once the queue screen is left', async () => {
    const gate = signedOut({ can_sign_in_remembered: true, remembered_email: 'ada@example.invalid' });
    const queued = signedIn({ queued: true, queue_position: 4, queue_active: 10, queue_cap: 10 });
    await withPage(shared, { clock: Date.parse('2026-12-16T12:00:00Z'), standing: { client_status: { result: gate } }, waitFor: '.gate' }, async ({ page, standIn }) => {
      await standIn.reply('client_login', { result: queued });
      await standIn.reply('client_login_remembered', { result: queued });
      await standIn.standing('client_check_admission', { result: queued });
      await openSignIn(page, { clock: true });
      await page.fill('#auth-email', 'ada');
      await page.fill('#auth-passphrase', 'typed secret');
      await page.click('#btn-auth-submit');
      await page.waitForSelector('.queue');
      await page.clock.runFor(5000);
      await standIn.waitForCalls('client_check_admission', 1);
      // The minute's refresh finds the account signed out (its session ended meanwhile).
      await page.clock.runFor(55000);
      await page.waitForSelector('.gate');
      const typed = (await standIn.calls('client_check_admission')).length;
      await openSignIn(page, { clock: true });
      await page.click('#btn-remembered-login');
      await page.waitForSelector('.queue');
      await page.clock.runFor(5000);
      await standIn.waitForCalls('client_check_admission', typed + 1);
      const sent = (await standIn.argsOf('client_check_admission')).map((args) => args.passphrase);
      assert.deepEqual(sent, [...Array(typed).fill('typed secret'), null]);
    });
  });

  test('a signed-in status opens the shell; a later status that is signed out returns to the gate', async () => {
    await withPage(shared, { clock: Date.parse('2026-12-16T12:00:00Z'), waitFor: '.gate' }, async ({ page, standIn }) => {
      await standIn.reply('client_login', { result: signedIn() });
      await standIn.standing('client_bridge_restart', { result: BRIDGE_READY });
      await openSignIn(page, { clock: true });
      await page.fill('#auth-email', 'ada@example.invalid');
      await page.click('#btn-auth-submit');
      assert.deepEqual(await fieldErrors(page), { 'auth-passphrase': 'Enter your password.' });
      await page.fill('#auth-passphrase', 'x');
      await page.click('#btn-auth-submit');
      await page.waitForSelector('.app-shell', { state: 'attached' });
      assert.deepEqual(await toastTexts(page), ['Signed in']);
      await standIn.standing('client_status', { result: signedOut() });
      await page.clock.runFor(60000);
      await page.waitForSelector('.gate');
    });
  });

  test('the password reset checks its fields, counts code units and sends the gateway in use', async () => {
    const status = signedOut({ remembered_email: 'ada@example.invalid', gateway_url: 'https://gw.example.invalid' });
    await withPage(shared, { standing: { client_status: { result: status } }, waitFor: '.gate' }, async ({ page, standIn }) => {
      await openSignIn(page);
      await page.click('#btn-auth-forgot');
      await page.waitForSelector('#forgot-email');
      await dialogSettled(page);
      assert.equal(await page.inputValue('#forgot-email'), 'ada@example.invalid');
      const cases = [
        [{ pin: '12a4' }, 'Enter your email and a 4-10 digit recovery PIN.'],
        [{ email: ' ' }, 'Enter your email and a 4-10 digit recovery PIN.'],
        [{ next: 'short' }, 'New password must be at least 8 characters.'],
        [{ confirm: 'different' }, 'The new passwords do not match.'],
      ];
      for (const [values, raw] of cases) {
        const all = { email: 'ada@example.invalid', pin: '1234', next: CLEF4, confirm: null, ...values };
        await page.fill('#forgot-email', all.email);
        await page.fill('#forgot-pin', all.pin);
        await page.fill('#forgot-new', all.next);
        await page.fill('#forgot-new-confirm', all.confirm ?? all.next);
        await page.click('#btn-forgot-submit');
        await page.waitForSelector('.toast.error');
        // The page's own texts read as written.
        assert.deepEqual(await toastTexts(page), [raw], raw);
        await page.evaluate(() => document.querySelector('.toast.error').remove());
      }
      assert.deepEqual(await standIn.calls('client_reset_passphrase_with_passcode'), []);
      await standIn.reply('client_reset_passphrase_with_passcode', { result: null });
      await page.fill('#forgot-new-confirm', CLEF4);
      await page.click('#btn-forgot-submit');
      await page.waitForSelector('.toast.success');
      assert.deepEqual(await standIn.argsOf('client_reset_passphrase_with_passcode'), [
        { email: 'ada@example.invalid', passcode: '1234', newPassphrase: CLEF4, gatewayUrl: 'https://gw.example.invalid' },
      ]);
      assert.deepEqual(await toastTexts(page), ['Password reset. Sign in with your new password.']);
      assert.equal(await page.locator('.modal-overlay').count(), 0);
    });
  });
});

describe('preview mode', () => {
  test('"Preview Switchboard" shows the shell with the demo account and calls nothing for it', async () => {
    await withPage(shared, { waitFor: '.gate' }, async ({ page, standIn }) => {
      await standIn.clearCalls();
      await page.click('#btn-preview-switchboard');
      await page.waitForSelector('.app-shell', { state: 'attached' });
      assert.deepEqual(await toastTexts(page), ['Entered Switchboard preview mode']);
      // Every render of the shell reads the updater's confirmation status, which changes nothing.
      const background = ['client_bridge_status', 'client_update_telemetry_status'];
      assert.deepEqual((await standIn.calls()).filter((call) => !background.includes(call.cmd)), []);
    });
  });

  test('without the native side the page answers from the demo account', async () => {
    await withPage(shared, { native: false, waitFor: '.app-shell' }, async ({ page }) => {
      assert.equal(await page.evaluate(() => window.webkit === undefined), true);
    });
  });
});

describe('injection', () => {
  const payloads = ['"><img src=x onerror="window.__ran=1">', "' onmouseover='window.__ran=1' x='"];
  test('service texts and remembered names show as text and run nothing', async () => {
    for (const payload of payloads) {
      const status = signedOut({ can_sign_in_remembered: true, remembered_email: payload });
      await withPage(shared, { standing: { client_status: { result: status } }, waitFor: '.gate' }, async ({ page, standIn }) => {
        await openSignIn(page);
        assert.equal(await page.inputValue('#auth-email'), payload);
        assert.equal(await page.textContent('.remembered-email'), payload);
        await standIn.reply('client_login_remembered', { error: payload });
        await page.click('#btn-remembered-login');
        await page.waitForSelector('.toast.error');
        assert.deepEqual(await toastTexts(page), [payload]);
        await page.hover('#auth-email');
        assert.equal(await page.locator('.modal img, .toast img').count(), 0);
        assert.equal(await page.evaluate(() => window.__ran), undefined);
      });
    }
  });
});

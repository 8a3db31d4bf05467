// The update banner (its offer and error forms, the secure download with its progress events,
// the restart) and the update-confirmation banner, in a real browser against the stand-in of the
// native side.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { friendlyError } from '../src/format/friendly.js';
import { usePageServer, withPage } from './support/browser.mjs';
import { UPDATE_SETTLED, signedIn } from './support/status.mjs';
import { clickCloudSync, shellOptions } from './support/shell.mjs';

const shared = usePageServer();

const OFFER = { update_available: true, latest_version: '1.2.7', release_notes: 'Faster vault unlock.' };
const CHECKED = { id: 'rel_127', version: '1.2.7', release_notes: 'Faster vault unlock.', required: false, size_bytes: 4096, is_rollback: false };
const APPLIED = 'Verified update applied. Restart Velmor to launch and confirm the new version.';
const GONE = 'The signed update is no longer available. Refresh Velmor and check again.';

// What the user sees of the update banner: its kind, its lines, the bold parts and the buttons in view.
async function bannerState(page) {
  return page.evaluate(() => {
    const banner = document.getElementById('update-banner');
    if (!banner) return null;
    const shown = (element) => element && element.offsetParent !== null;
    return {
      kind: banner.classList.contains('urgent') ? 'urgent' : banner.classList.contains('notice') ? 'notice' : '',
      line: banner.querySelector('.banner-line').textContent.replace(/\s+/g, ' ').trim(),
      bold: [...banner.querySelectorAll('.banner-line strong')].map((b) => b.textContent),
      notes: banner.querySelector('.banner-notes')?.textContent ?? null,
      buttons: [...banner.querySelectorAll('button')].filter(shown).map((b) => (b.disabled ? `${b.textContent} (disabled)` : b.textContent)),
      progress: shown(banner.querySelector('#update-progress'))
        ? { text: banner.querySelector('#update-progress-text').textContent, width: banner.querySelector('#update-progress-bar').style.width }
        : null,
    };
  });
}

async function rerender(page) {
  await page.click('[data-nav="vaults"]');
  await page.waitForSelector('[data-nav="vaults"].active');
  await page.click('[data-nav="overview"]');
  await page.waitForSelector('[data-nav="overview"].active');
}

async function expectToast(page, text) {
  await page.waitForFunction(
    (wanted) => [...document.querySelectorAll('.toast')].some((t) => (t.querySelector('.toast-text') ?? t).textContent === wanted),
    text,
  );
}

async function waitForBanner(page, predicate, arg) {
  await page.waitForFunction(predicate, arg);
  return bannerState(page);
}

describe('update banner', () => {
  test('offers: notes, required without Dismiss, rollback, and Dismiss until the next render', async () => {
    const cases = [
      {
        status: OFFER,
        want: {
          kind: 'notice',
          line: 'Update available - Velmor 1.2.7 is out.',
          bold: ['Update available'],
          notes: 'Faster vault unlock.',
          buttons: ['Download and install securely', 'Dismiss'],
          progress: null,
        },
      },
      {
        status: { ...OFFER, update_required: true, release_notes: '' },
        want: {
          kind: 'urgent',
          line: 'Update available - Velmor 1.2.7 is out. [REQUIRED]',
          bold: ['Update available', '[REQUIRED]'],
          notes: null,
          buttons: ['Download and install securely'],
          progress: null,
        },
      },
      {
        status: { ...OFFER, update_is_rollback: true, latest_version: '1.2.5' },
        want: {
          kind: 'notice',
          line: 'Signed rollback available - Velmor 1.2.5 is the owner-authorized recovery version.',
          bold: ['Signed rollback available'],
          notes: 'Faster vault unlock.',
          buttons: ['Install signed rollback', 'Dismiss'],
          progress: null,
        },
      },
    ];
    for (const { status, want } of cases) {
      await withPage(shared, shellOptions(signedIn(status)), async ({ page }) => {
        await page.waitForSelector('#update-banner');
        assert.deepEqual(await bannerState(page), want, want.line);
        if (!want.buttons.includes('Dismiss')) return;
        await page.click('#btn-dismiss-update');
        assert.equal(await bannerState(page), null);
        await rerender(page);
        assert.deepEqual(await bannerState(page), want);
      });
    }
  });

  test('no update and no error: no banner; an update error offers Retry and a dismiss until the error changes', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await standIn.waitForCalls('client_update_telemetry_status');
      assert.equal(await bannerState(page), null);
      assert.equal(await page.locator('#banner-slot').isVisible(), false);
    });
    const failing = signedIn({ update_error: 'Secure update check failed: HTTP 502', update_available: true, latest_version: '1.2.7' });
    await withPage(shared, shellOptions(failing), async ({ page, standIn }) => {
      await page.waitForSelector('#update-banner');
      assert.deepEqual(await bannerState(page), {
        kind: 'urgent',
        // The bare status number reads in words; the raw text stays in the line's tooltip.
        line: 'Update status unavailable - Secure update check failed: the service had a problem on its side.',
        bold: ['Update status unavailable'],
        notes: null,
        buttons: ['Retry', '×'],
        progress: null,
      });
      assert.equal(await page.getAttribute('#btn-dismiss-update-error', 'title'), 'Dismiss');
      const before = (await standIn.calls('client_status')).length;
      await page.click('#btn-retry-update-status');
      await standIn.waitForCalls('client_status', before + 1);
      await page.click('#btn-dismiss-update-error');
      assert.equal(await bannerState(page), null);
      // The same error stays dismissed through renders and refreshes.
      await rerender(page);
      assert.equal(await bannerState(page), null);
      await clickCloudSync(page);
      await expectToast(page, 'Cloud sync updated');
      await rerender(page);
      assert.equal(await bannerState(page), null);
      // Another error shows again.
      await standIn.standing('client_status', { result: { ...failing, update_error: 'Secure update check failed: HTTP 503' } });
      await clickCloudSync(page);
      await page.waitForSelector('#update-banner');
      assert.equal((await bannerState(page)).line, 'Update status unavailable - Secure update check failed: the service had a problem on its side.');
    });
  });

  test('a download whose progress events drive the bar, then "Restart to Update" that survives re-renders', async () => {
    const standing = { client_check_update: { result: CHECKED }, client_download_update: { hold: 'download' } };
    await withPage(shared, shellOptions(signedIn(OFFER), { standing }), async ({ page, standIn }) => {
      await page.waitForSelector('#btn-download-update');
      await page.click('#btn-download-update');
      await standIn.waitForHold('download');
      assert.deepEqual(await bannerState(page), {
        kind: 'notice',
        line: 'Update available - Velmor 1.2.7 is out.',
        bold: ['Update available'],
        notes: 'Faster vault unlock.',
        buttons: [],
        progress: { text: 'Downloading...', width: '0%' },
      });
      await standIn.emit('update:progress', { release_id: 'rel_127', percent: 37, downloaded: 1515, total: 4096, status: 'downloading' });
      assert.deepEqual((await bannerState(page)).progress, { text: 'Downloading... 37%', width: '37%' });
      // A render in the middle of the download keeps its progress and its hidden buttons; the
      // confirmation status it asks for is answered only after the download has ended.
      await standIn.reply('client_update_telemetry_status', { hold: 'stale-status' });
      await page.click('[data-nav="vaults"]');
      await standIn.waitForHold('stale-status');
      assert.deepEqual(await bannerState(page), {
        kind: 'notice',
        line: 'Update available - Velmor 1.2.7 is out.',
        bold: ['Update available'],
        notes: 'Faster vault unlock.',
        buttons: [],
        progress: { text: 'Downloading... 37%', width: '37%' },
      });
      await standIn.emit('update:progress', { release_id: 'rel_127', percent: 100, downloaded: 4096, total: 4096, status: 'downloading' });
      assert.deepEqual((await bannerState(page)).progress, { text: 'Downloading... 100%', width: '100%' });
      await standIn.emit('update:progress', { release_id: 'rel_127', percent: 100, downloaded: 4096, total: 4096, status: 'verified' });
      assert.deepEqual((await bannerState(page)).progress, { text: 'Signature verified; installing...', width: '100%' });

      await standIn.standing('client_update_telemetry_status', { result: { ...UPDATE_SETTLED, restart_ready: true } });
      await standIn.release('download', { result: null });
      await expectToast(page, APPLIED);
      const restarting = {
        kind: 'notice',
        line: 'Update available - Velmor 1.2.7 is out.',
        bold: ['Update available'],
        notes: 'Faster vault unlock.',
        buttons: ['Restart to Update', 'Dismiss'],
        progress: null,
      };
      assert.deepEqual(await bannerState(page), restarting);
      // The status asked for before the install ended does not take the restart back.
      // (It owes a confirmation, so its answer shows when it has been read.)
      await standIn.release('stale-status', { result: { ...UPDATE_SETTLED, pending_recovery: true } });
      await page.waitForSelector('#update-confirmation-banner');
      assert.deepEqual(await bannerState(page), restarting);
      await rerender(page);
      await rerender(page);
      assert.deepEqual(await bannerState(page), restarting);
      assert.equal(await page.locator('#btn-download-update').count(), 0);

      await standIn.standing('client_restart_for_update', { hold: 'restart' });
      await page.click('#btn-restart-update');
      await standIn.waitForHold('restart');
      const commands = (await standIn.calls()).filter((call) => /update/.test(call.cmd) && call.cmd !== 'client_update_telemetry_status');
      assert.deepEqual(commands, [
        { cmd: 'client_check_update', args: {} },
        { cmd: 'client_download_update', args: {} },
        { cmd: 'client_restart_for_update', args: {} },
      ]);
      assert.deepEqual([...new Set(await standIn.argsOf('client_update_telemetry_status').then((list) => list.map(JSON.stringify)))], ['{}']);
    });
  });

  test('a check that finds nothing, or a failed download, gives a toast and the buttons back', async () => {
    const failure = 'The downloaded update does not match its signed checksum.';
    const cases = [
      { name: 'null check', standing: { client_check_update: { result: null } }, toast: GONE, downloads: 0 },
      { name: 'failed check', standing: { client_check_update: { error: 'Sign in before checking for updates.' } }, toast: friendlyError('Sign in before checking for updates.'), downloads: 0 },
      { name: 'failed download', standing: { client_check_update: { result: CHECKED }, client_download_update: { error: failure } }, toast: friendlyError(failure), downloads: 1 },
    ];
    for (const { name, standing, toast, downloads } of cases) {
      await withPage(shared, shellOptions(signedIn(OFFER), { standing }), async ({ page, standIn }) => {
        await page.waitForSelector('#btn-download-update');
        const offered = await bannerState(page);
        await page.click('#btn-download-update');
        await page.waitForSelector('.toast.error');
        assert.equal(await page.textContent('.toast.error .toast-text'), toast, name);
        assert.deepEqual(await bannerState(page), offered, name);
        assert.equal(await page.isEnabled('#btn-download-update'), true);
        assert.equal((await standIn.calls('client_download_update')).length, downloads, name);
        // The raw text stays for a bug report.
        assert.match(await page.evaluate(() => document.querySelector('.toast.error').textContent), /Report bug/);
      });
    }
  });

  test('"Restart to Update" shows whenever the updater reports an applied update waiting, and goes with it', async () => {
    const ready = { result: { ...UPDATE_SETTLED, restart_ready: true } };
    await withPage(shared, shellOptions(signedIn(OFFER), { standing: { client_update_telemetry_status: ready } }), async ({ page, standIn }) => {
      let shown = await waitForBanner(page, () => document.getElementById('btn-restart-update')?.offsetParent != null);
      assert.deepEqual(shown.buttons, ['Restart to Update', 'Dismiss']);
      // The restart is refused (the flag went meanwhile); the next status says so and the offer returns.
      const refused = 'No verified applied update is waiting for a restart.';
      await standIn.standing('client_restart_for_update', { error: refused });
      await standIn.standing('client_update_telemetry_status', { result: UPDATE_SETTLED });
      await page.click('#btn-restart-update');
      await expectToast(page, friendlyError(refused));
      shown = await waitForBanner(page, () => document.getElementById('btn-download-update') != null);
      assert.deepEqual(shown.buttons, ['Download and install securely', 'Dismiss']);
    });
    // Without an offer in the status the applied update still asks for its restart.
    await withPage(shared, shellOptions(signedIn(), { standing: { client_update_telemetry_status: ready } }), async ({ page }) => {
      const shown = await waitForBanner(page, () => document.getElementById('btn-restart-update')?.offsetParent != null);
      assert.deepEqual(shown, {
        kind: 'notice',
        line: 'Update ready - Restart Velmor to launch and confirm the new version.',
        bold: ['Update ready'],
        notes: null,
        buttons: ['Restart to Update', 'Dismiss'],
        progress: null,
      });
    });
  });
});

async function confirmationState(page) {
  return page.evaluate(() => {
    const banner = document.getElementById('update-confirmation-banner');
    if (!banner) return null;
    return {
      urgent: banner.classList.contains('urgent'),
      line: banner.querySelector('.banner-line').textContent.replace(/\s+/g, ' ').trim(),
      buttons: [...banner.querySelectorAll('button')].map((b) => (b.disabled ? `${b.textContent} (disabled)` : b.textContent)),
      after: banner.previousElementSibling?.id ?? null,
    };
  });
}

describe('update confirmation banner', () => {
  test('pending with its warning or the fixed line, unavailable without a button, nothing when settled', async () => {
    const warning = 'The update action is safe, but operational confirmation failed (Server error (503): down). Velmor saved a content-free OS-protected retry.';
    const cases = [
      { reply: { result: { ...UPDATE_SETTLED, pending_recovery: true, warning } }, want: { urgent: true, line: `Update confirmation pending - ${warning}`, buttons: ['Retry confirmation'] } },
      { reply: { result: { ...UPDATE_SETTLED, pending_recovery: true } }, want: { urgent: true, line: 'Update confirmation pending - Velmor still needs to confirm this update with the server.', buttons: ['Retry confirmation'] } },
      { reply: { result: { ...UPDATE_SETTLED, warning: 'A pending update confirmation waits for Velmor to restart.' } }, want: { urgent: true, line: 'Update confirmation pending - A pending update confirmation waits for Velmor to restart.', buttons: ['Retry confirmation'] } },
      { reply: { error: 'The OS-protected updater recovery journal is invalid.' }, want: { urgent: true, line: 'Update confirmation unavailable - The OS-protected updater recovery journal is invalid.', buttons: [] } },
    ];
    for (const { reply, want } of cases) {
      await withPage(shared, shellOptions(signedIn(OFFER), { standing: { client_update_telemetry_status: reply } }), async ({ page }) => {
        await page.waitForSelector('#update-confirmation-banner');
        // It follows the update banner.
        assert.deepEqual(await confirmationState(page), { ...want, after: 'update-banner' });
        assert.equal(await page.locator('.toast').count(), 0, 'a failed status call is a banner, never a toast');
      });
    }
  });

  test('every render and every telemetry-warning event check again; "Retry confirmation" retries, tells, and checks', async () => {
    await withPage(shared, shellOptions(signedIn()), async ({ page, standIn }) => {
      await standIn.waitForCalls('client_update_telemetry_status');
      const before = (await standIn.calls('client_update_telemetry_status')).length;
      await rerender(page);
      await standIn.waitForCalls('client_update_telemetry_status', before + 2);
      assert.equal(await confirmationState(page), null);

      const warning = 'The server could not verify a pending update confirmation (Server error (503): down).';
      await standIn.standing('client_update_telemetry_status', { result: { ...UPDATE_SETTLED, pending_recovery: true, warning } });
      await standIn.emit('update:telemetry-warning', { warning });
      await page.waitForSelector('#update-confirmation-banner');
      assert.deepEqual(await confirmationState(page), { urgent: true, line: `Update confirmation pending - ${warning}`, buttons: ['Retry confirmation'], after: null });

      // A failed retry: error toast, the check runs again and the banner stays.
      await standIn.standing('client_retry_update_telemetry', { hold: 'retry' });
      await page.click('#btn-retry-update-telemetry');
      await standIn.waitForHold('retry');
      assert.deepEqual((await confirmationState(page)).buttons, ['Retrying... (disabled)']);
      const checks = (await standIn.calls('client_update_telemetry_status')).length;
      await standIn.release('retry', { error: warning });
      await expectToast(page, friendlyError(warning));
      await standIn.waitForCalls('client_update_telemetry_status', checks + 1);
      await page.waitForSelector('#btn-retry-update-telemetry:not([disabled])');
      assert.deepEqual((await confirmationState(page)).buttons, ['Retry confirmation']);

      // A retry that delivers: success toast, and the check finds nothing owed.
      await standIn.standing('client_retry_update_telemetry', { result: null });
      await standIn.standing('client_update_telemetry_status', { result: UPDATE_SETTLED });
      await page.click('#btn-retry-update-telemetry');
      await expectToast(page, 'Update confirmation reached the server.');
      await page.waitForSelector('#update-confirmation-banner', { state: 'detached' });
      assert.deepEqual(await standIn.argsOf('client_retry_update_telemetry'), [{}, {}]);
    });
  });
});

// The banners of the shell's banner slot: the update banner (an update on offer, its secure
// download with progress, and the restart into the installed version) and, after it, the banner
// of an update confirmation that has not reached the service yet.
//
// Both are rebuilt on every render of the shell. What a render must not lose lives here: a
// download in flight with its progress, and whether an applied update waits for its restart
// (the updater's `restart_ready`, read back with every confirmation check).

import { isNativePresent, listen } from '../event.js';
import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { state } from '../core/state.js';
import { refreshStatus } from '../core/timers.js';
import { showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';
import { PageFailure, errorText, plainFailureText } from '../format/friendly.js';

const NO_LONGER_AVAILABLE = 'The signed update is no longer available. Refresh Velmor and check again.';
const APPLIED = 'Verified update applied. Restart Velmor to launch and confirm the new version.';
const CONFIRMATION_NEEDED = 'Velmor still needs to confirm this update with the server.';

const banner = {
  // A download in flight: { percent, text }; null otherwise.
  download: null,
  // The last confirmation status answered `restart_ready` true, or a download has just applied
  // an update.
  restartReady: false,
  // Raised when the page itself learns the restart state (a download starts or succeeds), so that
  // a confirmation status asked for before that cannot overwrite it.
  restartEpoch: 0,
  // Markup of the update banner last placed in the slot.
  built: '',
  // Only the newest confirmation check may place its banner.
  checkSeq: 0,
  // The update error whose banner the user dismissed: it stays away until the error changes.
  dismissedError: '',
};

function slot() {
  return document.getElementById('banner-slot');
}

function bold(text) {
  return `<strong>${escapeHtml(text)}</strong>`;
}

// What the banner says of a failed release check. A reply the page's native side could not read
// and a service out of reach each get a plain line, any other failure its words without a bare
// status number or the service's code; the full text stays in the status and in the line's
// tooltip.
export function updateErrorLine(updateError) {
  const text = String(updateError ?? '');
  const lower = text.toLowerCase();
  if (lower.includes('invalid json in the service') || lower.includes('reply body is not valid utf-8')) {
    return 'Velmor could not read the update service’s answer. It checks again at the next refresh.';
  }
  const request = lower.indexOf('update check request failed: ');
  const cause = request < 0 ? '' : lower.slice(request);
  if (['could not open a connection', 'secure connection', 'connection timed out', 'connection interrupted'].some((words) => cause.includes(words))) {
    return 'Velmor could not reach the update service. It checks again at the next refresh.';
  }
  return plainFailureText(text);
}

function errorBannerMarkup(status) {
  return `
    <div class="banner urgent update-banner" id="update-banner" role="alert">
      <div class="banner-text"><div class="banner-line" title="${escapeHtml(status.update_error)}">${bold('Update status unavailable')} - ${escapeHtml(updateErrorLine(status.update_error))}</div></div>
      <div class="banner-actions">
        <button type="button" class="btn btn-small" id="btn-retry-update-status">Retry</button>
        <button type="button" class="btn btn-ghost btn-small banner-dismiss" id="btn-dismiss-update-error" title="Dismiss" aria-label="Dismiss">&#xD7;</button>
      </div>
    </div>`;
}

function offerHeadline(status) {
  const version = escapeHtml(status.latest_version);
  if (!status.update_available && banner.restartReady) {
    return `${bold('Update ready')} - Restart Velmor to launch and confirm the new version.`;
  }
  if (status.update_is_rollback) {
    return `${bold('Signed rollback available')} - Velmor ${version} is the owner-authorized recovery version.`;
  }
  return `${bold('Update available')} - Velmor ${version} is out.`;
}

function offerBannerMarkup(status) {
  const required = Boolean(status.update_required);
  const download = banner.download;
  const restart = banner.restartReady && !download;
  const downloadLabel = status.update_is_rollback ? 'Install signed rollback' : 'Download and install securely';
  const percent = download ? download.percent : 0;
  const notes = status.release_notes
    ? `<div class="banner-notes">${escapeHtml(status.release_notes)}</div>`
    : '';
  const downloadButton = restart
    ? ''
    : `<button type="button" class="btn btn-primary btn-small" id="btn-download-update"${download ? ' disabled' : ''}>${download ? 'Downloading...' : downloadLabel}</button>`;
  const dismissButton = required
    ? ''
    : '<button type="button" class="btn btn-ghost btn-small" id="btn-dismiss-update">Dismiss</button>';
  return `
    <div class="banner ${required ? 'urgent' : 'notice'} update-banner" id="update-banner">
      <div class="banner-text">
        <div class="banner-line">${offerHeadline(status)}${required ? ` ${bold('[REQUIRED]')}` : ''}</div>
        ${notes}
        <div class="update-progress" id="update-progress"${download ? '' : ' hidden'}>
          <div class="update-progress-track"><div class="update-progress-bar" id="update-progress-bar" style="width: ${percent}%"></div></div>
          <span class="update-progress-text" id="update-progress-text" aria-live="polite">${escapeHtml(download ? download.text : 'Downloading...')}</span>
        </div>
      </div>
      <div class="banner-actions" id="update-actions"${download ? ' hidden' : ''}>
        ${downloadButton}
        <button type="button" class="btn btn-primary btn-small" id="btn-restart-update"${restart ? '' : ' hidden'}>Restart to Update</button>
        ${dismissButton}
      </div>
    </div>`;
}

function updateBannerMarkup(status) {
  if (!status) return '';
  // A download in flight and an applied update keep their banner whatever the status says now.
  if (banner.download || banner.restartReady) return offerBannerMarkup(status);
  if (status.update_error) return status.update_error === banner.dismissedError ? '' : errorBannerMarkup(status);
  if (status.update_available) return offerBannerMarkup(status);
  return '';
}

// Places the update banner for the current state at the top of the slot. Unchanged markup is
// left in place (keeping the focus on its buttons); a dismissed offer comes back, a dismissed
// error only once the error is another.
function placeUpdateBanner() {
  const host = slot();
  if (!host) return;
  if (state.status?.update_error !== banner.dismissedError) banner.dismissedError = '';
  const markup = updateBannerMarkup(state.status).trim();
  const current = document.getElementById('update-banner');
  if (current && markup === banner.built) return;
  current?.remove();
  banner.built = markup;
  if (markup) host.insertAdjacentHTML('afterbegin', markup);
}

function confirmationBannerMarkup(line, withRetry) {
  return `
    <div class="banner urgent confirmation-banner" id="update-confirmation-banner" role="alert">
      <div class="banner-text"><div class="banner-line">${line}</div></div>
      ${withRetry ? '<div class="banner-actions"><button type="button" class="btn btn-small" id="btn-retry-update-telemetry">Retry confirmation</button></div>' : ''}
    </div>`;
}

function placeConfirmationBanner(markup) {
  const host = slot();
  if (!host) return;
  document.getElementById('update-confirmation-banner')?.remove();
  if (markup) host.insertAdjacentHTML('beforeend', markup.trim());
}

// Asks the updater whether a confirmation is still owed and whether an applied update waits for
// its restart, and shows the confirmation banner accordingly. `keepShown`: leave the current
// confirmation banner in place until the answer replaces it (the rebuild of a render), rather
// than removing it first.
export async function checkUpdateConfirmation({ keepShown = false } = {}) {
  if (!slot()) return;
  const seq = ++banner.checkSeq;
  const epoch = banner.restartEpoch;
  if (!keepShown) placeConfirmationBanner('');
  let markup = '';
  try {
    const reply = await clientApi.clientUpdateTelemetryStatus();
    if (seq !== banner.checkSeq) return;
    if (epoch === banner.restartEpoch && !banner.download) {
      const ready = Boolean(reply?.restart_ready);
      if (ready !== banner.restartReady) {
        banner.restartReady = ready;
        placeUpdateBanner();
      }
    }
    if (reply?.pending_recovery || reply?.warning) {
      const warning = reply.warning ? escapeHtml(reply.warning) : escapeHtml(CONFIRMATION_NEEDED);
      markup = confirmationBannerMarkup(`${bold('Update confirmation pending')} - ${warning}`, true);
    }
  } catch (error) {
    if (seq !== banner.checkSeq) return;
    markup = confirmationBannerMarkup(`${bold('Update confirmation unavailable')} - ${escapeHtml(errorText(error))}`, false);
  }
  placeConfirmationBanner(markup);
}

// Called by every render of the shell.
export function renderBanners() {
  placeUpdateBanner();
  checkUpdateConfirmation({ keepShown: true });
}

function setProgress(percent, text) {
  if (!banner.download) return;
  banner.download = { percent, text };
  const bar = document.getElementById('update-progress-bar');
  if (bar) bar.style.width = `${percent}%`;
  const label = document.getElementById('update-progress-text');
  if (label) label.textContent = text;
  // The markup now shows this progress; a render keeps the banner as it is.
  banner.built = updateBannerMarkup(state.status).trim();
}

export function onUpdateProgress(payload) {
  if (!banner.download || !payload || typeof payload !== 'object') return;
  const percent = Math.max(0, Math.min(100, Math.floor(Number(payload.percent) || 0)));
  if (payload.status === 'verified') setProgress(100, 'Signature verified; installing...');
  else setProgress(percent, `Downloading... ${percent}%`);
}

async function downloadAndInstall(button) {
  if (banner.download) return;
  button.disabled = true;
  button.textContent = 'Downloading...';
  banner.download = { percent: 0, text: 'Downloading...' };
  banner.restartReady = false;
  banner.restartEpoch += 1;
  placeUpdateBanner();
  try {
    const checked = await clientApi.clientCheckUpdate();
    if (checked === null || checked === undefined) throw new PageFailure(NO_LONGER_AVAILABLE);
    await clientApi.clientDownloadUpdate();
    banner.download = null;
    banner.restartReady = true;
    banner.restartEpoch += 1;
    placeUpdateBanner();
    showToast(APPLIED, 'success');
  } catch (error) {
    banner.download = null;
    placeUpdateBanner();
    showToast(error, 'error');
  }
}

async function restartForUpdate(button) {
  button.disabled = true;
  try {
    // The program ends and starts the installed version; an answer means it refused.
    await clientApi.clientRestartForUpdate();
  } catch (error) {
    showToast(error, 'error');
    // A refused restart has cleared the updater's flag: ask what holds now.
    checkUpdateConfirmation({ keepShown: true });
  } finally {
    if (button.isConnected) button.disabled = false;
  }
}

async function retryConfirmation(button) {
  button.disabled = true;
  button.textContent = 'Retrying...';
  try {
    await clientApi.clientRetryUpdateTelemetry();
    showToast('Update confirmation reached the server.', 'success');
  } catch (error) {
    showToast(error, 'error');
  }
  await checkUpdateConfirmation();
}

function dismissUpdateBanner(button) {
  if (button.id === 'btn-dismiss-update-error') banner.dismissedError = state.status?.update_error ?? '';
  document.getElementById('update-banner')?.remove();
}

registerActions([
  { event: 'click', selector: '#btn-download-update', run: (button) => downloadAndInstall(button) },
  { event: 'click', selector: '#btn-restart-update', run: (button) => restartForUpdate(button) },
  { event: 'click', selector: '#btn-dismiss-update, #btn-dismiss-update-error', run: (button) => dismissUpdateBanner(button) },
  { event: 'click', selector: '#btn-retry-update-status', run: () => refreshStatus() },
  { event: 'click', selector: '#btn-retry-update-telemetry', run: (button) => retryConfirmation(button) },
]);

if (isNativePresent()) {
  listen('update:progress', (event) => onUpdateProgress(event.payload));
  listen('update:telemetry-warning', () => checkUpdateConfirmation());
}

// The data-rights dialogs of Settings: the export of all data (the account metadata, then each
// vault, each to a file chosen in its own save dialog), the account deletion, and the data
// request by e-mail. Both dialogs report progress and failure in their progress line, never in
// toasts, so that a partial export never needs the password typed twice.

import { registerActions } from '../core/actions.js';
import { SUPPORT_EMAIL } from '../core/build-constants.js';
import { clientApi } from '../core/commands.js';
import { modalElement, openModal } from '../core/dialogs.js';
import { state } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';
import { errorText, isReportable, shownError } from '../format/friendly.js';
import { closeButton, dialogMarkup } from './modal-markup.js';

const PASSWORD_FIELD = `
        <div class="field">
          <label for="rights-account-passphrase">Account password</label>
          <input class="input" id="rights-account-passphrase" type="password" autocomplete="current-password" spellcheck="false">
        </div>`;

const PROGRESS_LINE = '<p class="rights-progress" id="rights-progress" role="status" aria-live="polite"></p>';

export const DATA_REQUEST_OPENED = `Your email app was asked to open a data request to ${SUPPORT_EMAIL}. Review it and send it from your account email. If nothing opens, write to ${SUPPORT_EMAIL} directly. Never include passwords or vault passphrases.`;
export const DATA_REQUEST_FAILED = `Write to ${SUPPORT_EMAIL} from your account email to request a copy of your data. Never include passwords or vault passphrases.`;

function vaultField(vault, index) {
  const id = `rights-vault-${index}`;
  const label = `${vault.name || vault.id} — legacy vault password (only if needed)`;
  return `
        <div class="field">
          <label for="${id}">${escapeHtml(label)}</label>
          <input class="input" id="${id}" type="password" data-vault-id="${escapeHtml(vault.id)}" placeholder="Leave blank for account-based access" autocomplete="off" spellcheck="false">
        </div>`;
}

// One field per vault the status lists, and no more: an account without a vault list has no vault
// to export.
export function openExportDialog() {
  const vaults = Array.isArray(state.status?.vaults) ? state.status.vaults : [];
  openModal(
    dialogMarkup({
      title: 'Export all your data',
      body: `
        <div class="rights-dialog" data-rights="export">
          <p class="muted">Velmor saves your account metadata first, then a readable export of every vault, each to a location you choose in its own save dialog. Exports contain your private memories: store them securely.</p>
          ${PASSWORD_FIELD}
          ${vaults.map(vaultField).join('')}
          ${PROGRESS_LINE}
          <p class="field-hint">Prefer help by email? Open a data request to our support team in your email app, then review and send it. We handle these requests manually and may verify your identity. Never email passwords or vault passphrases.</p>
        </div>`,
      footer: `${closeButton()}
        <button type="button" class="btn" id="btn-rights-email">Request data by email</button>
        <button type="button" class="btn btn-primary" id="btn-rights-confirm">Export account and all vaults</button>`,
    }),
  );
}

export function openDeleteDialog() {
  openModal(
    dialogMarkup({
      title: 'Delete account and data',
      body: `
        <div class="rights-dialog" data-rights="delete">
          <p class="muted">This permanently deletes your account and every vault you own, and revokes access on all devices. Deletion runs as a durable request on the server and can take some time to complete. Export your data first if you want a copy.</p>
          ${PASSWORD_FIELD}
          <label class="check-row">
            <input type="checkbox" id="rights-delete-confirm">
            <span>I understand that all my vaults and account data will be permanently removed.</span>
          </label>
          ${PROGRESS_LINE}
          <div class="rights-after" id="rights-after"></div>
        </div>`,
      footer: `${closeButton()}<button type="button" class="btn btn-danger solid" id="btn-rights-confirm">Request permanent deletion</button>`,
    }),
  );
}

function setProgress(text) {
  const line = modalElement('rights-progress');
  if (line) line.textContent = text;
}

// A failure on the progress line, as the user reads it; the raw text of one that is no refusal of
// the typed password is kept for a bug report.
function showFailure(error) {
  if (isReportable(error)) state.lastError = errorText(error);
  setProgress(shownError(error));
}

// A save dialog closed without a file answers null (or nothing): that counts as cancelled.
function wasSaved(answer) {
  return answer !== null && answer !== undefined && answer !== '';
}

async function runExport(button) {
  const passwordField = modalElement('rights-account-passphrase');
  const passphrase = passwordField?.value ?? '';
  if (!passphrase) {
    showToast('Enter your account password.', 'error');
    return;
  }
  button.disabled = true;
  passwordField.value = '';
  const vaultFields = [...(state.openModal?.querySelectorAll('input[data-vault-id]') ?? [])];
  try {
    setProgress('Exporting account metadata…');
    if (!wasSaved(await clientApi.clientExportAccount(passphrase))) {
      setProgress('Export canceled. No complete export was created.');
      return;
    }
    let saved = 0;
    for (const [index, field] of vaultFields.entries()) {
      setProgress(`Exporting vault ${index + 1} of ${vaultFields.length}…`);
      const vaultPassphrase = field.value;
      field.value = '';
      if (!wasSaved(await clientApi.clientExportVault(field.dataset.vaultId, vaultPassphrase))) {
        setProgress(`Export stopped. Account metadata and ${saved} vaults saved; remaining vaults were not exported.`);
        return;
      }
      saved += 1;
    }
    setProgress(`Export complete: account metadata and ${saved} vaults saved.`);
  } catch (error) {
    showFailure(error);
  } finally {
    button.disabled = false;
  }
}

async function runDeletion(button) {
  const passwordField = modalElement('rights-account-passphrase');
  const passphrase = passwordField?.value ?? '';
  if (!passphrase) {
    showToast('Enter your account password.', 'error');
    return;
  }
  if (!modalElement('rights-delete-confirm')?.checked) {
    showToast('Confirm permanent deletion first.', 'error');
    return;
  }
  button.disabled = true;
  passwordField.value = '';
  setProgress('Submitting deletion request…');
  let reply;
  try {
    reply = await clientApi.clientDeleteAccount(passphrase);
  } catch (error) {
    showFailure(error);
    button.disabled = false;
    return;
  }
  // The account is gone from this device's point of view: the bridge serves it no longer.
  state.bridgeReady = false;
  state.bridgePhase = 'signed_out';
  const reference = reply?.receipt?.receipt_id || '';
  const warning = typeof reply?.local_warning === 'string' ? reply.local_warning : '';
  setProgress(
    `Deletion request accepted. Reference: ${reference || 'Contact support for the receipt reference'}. Your saved receipt can check progress after sign-out. ${warning}`.trimEnd(),
  );
  try {
    state.deletionStatus = await clientApi.clientDeletionStatus();
  } catch {
    state.deletionStatus = { available: true, complete: false, receipt: { receipt_id: reference } };
  }
  const after = modalElement('rights-after');
  if (after) after.innerHTML = '<button type="button" class="btn-link" id="btn-check-deletion-status">Check deletion status</button>';
  button.hidden = true;
  // The next render (a navigation, or a change the bridge poll sees) shows the gate with the
  // deletion section; the dialog stays until then.
  if (state.status) state.status = { ...state.status, logged_in: false };
}

async function requestDataByEmail(button) {
  button.disabled = true;
  try {
    await clientApi.clientOpenDataRequestEmail();
    setProgress(DATA_REQUEST_OPENED);
  } catch {
    setProgress(DATA_REQUEST_FAILED);
  } finally {
    button.disabled = false;
  }
}

function confirmRights(button) {
  const mode = state.openModal?.querySelector('[data-rights]')?.dataset.rights;
  if (mode === 'export') runExport(button);
  else if (mode === 'delete') runDeletion(button);
}

registerActions([
  { event: 'click', selector: '#btn-account-export', run: () => openExportDialog() },
  { event: 'click', selector: '#btn-account-delete', run: () => openDeleteDialog() },
  { event: 'click', selector: '#btn-rights-confirm', run: (button) => confirmRights(button) },
  { event: 'click', selector: '#btn-rights-email', run: (button) => requestDataByEmail(button) },
]);

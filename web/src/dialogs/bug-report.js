// The bug-report dialog, opened by every "Report bug" button and by the button of every error
// toast. The details start with the latest error the page saw.

import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { closeModal, modalElement, openModal } from '../core/dialogs.js';
import { state, vaultLabel } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';
import { closeButton, dialogMarkup } from './modal-markup.js';

const MIN_DETAILS_LENGTH = 8;

export const ISSUE_TYPES = [
  ['connection', 'Connection'],
  ['sign_in', 'Sign in or account'],
  ['mcp_setup', 'MCP setup'],
  ['vault_routing', 'Vault routing'],
  ['performance', 'Performance'],
  ['other', 'Other'],
];

export function accountContext(status, selectedVaultId) {
  if (!status) return 'No account context loaded yet.';
  if (!status.logged_in) return 'Not signed in';
  const vaultId = selectedVaultId || status.vault_id;
  const vault = vaultId ? vaultLabel(vaultId, status) : 'No vault';
  return `${status.email || 'Account'} - ${vault}`;
}

// The error the report is about: the latest one when the dialog opened. The dialog's own refusal
// toasts come later and are not it.
let reportedError = '';

export function openBugReport() {
  const status = state.status;
  reportedError = state.lastError;
  const online = Boolean(status?.logged_in && status?.server_ok);
  const offlineNotice = online
    ? ''
    : '<p class="notice" id="bug-offline-notice">You are not connected right now, so your report will be saved on this device and sent automatically the next time you sign in.</p>';
  const options = ISSUE_TYPES.map(
    ([value, label]) => `<option value="${value}"${value === 'other' ? ' selected' : ''}>${escapeHtml(label)}</option>`,
  ).join('');
  openModal(
    dialogMarkup({
      title: 'Report a bug',
      subtitle: accountContext(status, state.selectedVaultId),
      body: `
        ${offlineNotice}
        <div class="field">
          <label for="bug-kind">Issue type</label>
          <select class="input" id="bug-kind">${options}</select>
        </div>
        <div class="field">
          <label for="bug-details">What happened?</label>
          <textarea class="input" id="bug-details" rows="7" placeholder="Tell us what you clicked, what you expected, and what happened instead.">${escapeHtml(reportedError)}</textarea>
        </div>
        <p class="field-hint">The report includes your account email, the vault ID, the app version, your platform and the latest app error. It never includes passphrases.</p>`,
      footer: `${closeButton()}<button type="button" class="btn btn-primary" id="btn-bug-submit">Send report</button>`,
    }),
  );
}

async function sendBugReport(button) {
  const issueType = modalElement('bug-kind')?.value || 'other';
  const details = modalElement('bug-details')?.value.trim() ?? '';
  if (details.length < MIN_DETAILS_LENGTH) {
    showToast('Add a short description before sending.', 'error');
    return;
  }
  button.disabled = true;
  button.textContent = 'Sending...';
  try {
    // A text answer says the report was saved on this device for later instead of sent.
    const answer = await clientApi.clientReportBug(issueType, details, reportedError);
    closeModal();
    showToast(typeof answer === 'string' && answer ? answer : 'Bug report sent', 'success');
  } catch (error) {
    showToast(error, 'error');
  } finally {
    button.disabled = false;
    button.textContent = 'Send report';
  }
}

registerActions([
  { event: 'click', selector: '#btn-report-bug, .btn-toast-report', run: () => openBugReport() },
  { event: 'click', selector: '#btn-bug-submit', run: (button) => sendBugReport(button) },
]);

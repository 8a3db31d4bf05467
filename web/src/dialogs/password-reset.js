// Resetting the account password with the recovery PIN.

import { registerActions } from '../core/actions.js';
import { closeModal, openModal } from '../core/dialogs.js';
import { clientApi } from '../core/commands.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';
import { isRecoveryPin } from '../format/recovery-pin.js';

export function openPasswordReset() {
  const email = state.status?.remembered_email || '';
  openModal(`<div class="modal-header">
        <div>
          <h2 class="modal-title">Reset account password</h2>
          <p class="modal-subtitle">Use your recovery PIN to sign in again. Your vaults and memories stay safe.</p>
        </div>
        <button type="button" class="btn btn-ghost btn-small modal-close" id="btn-close-modal" aria-label="Close">&#x2715;</button>
      </div>
      <form class="modal-body" novalidate>
        <div class="field"><label for="forgot-email">Email</label><input id="forgot-email" type="email" value="${escapeHtml(email)}" autocomplete="username"></div>
        <div class="field"><label for="forgot-pin">Recovery PIN</label><input id="forgot-pin" type="password" inputmode="numeric" placeholder="4-10 digits" autocomplete="off"></div>
        <div class="field"><label for="forgot-new">New password</label><input id="forgot-new" type="password" placeholder="8+ characters" autocomplete="new-password"></div>
        <div class="field"><label for="forgot-new-confirm">Confirm new password</label><input id="forgot-new-confirm" type="password" autocomplete="new-password"></div>
        <p class="field-hint">This changes your account password only. You can continue opening your vaults with their existing passwords or recovery PIN. Requires an internet connection.</p>
      </form>
      <div class="modal-footer">
        <button type="button" class="btn" id="btn-close-modal-2">Cancel</button>
        <button type="button" class="btn btn-primary" id="btn-forgot-submit">Reset password</button>
      </div>`);
}

async function submitReset(button) {
  const overlay = state.openModal;
  if (!overlay || button.disabled) return;
  const value = (id) => overlay.querySelector(`#${id}`).value;
  const email = value('forgot-email').trim();
  const pin = value('forgot-pin').trim();
  const next = value('forgot-new');
  if (!email || !isRecoveryPin(pin)) {
    showToast('Enter your email and a 4-10 digit recovery PIN.', 'error');
    return;
  }
  // Counted in UTF-16 code units (unlike registration, which counts code points).
  if (next.length < 8) {
    showToast('New password must be at least 8 characters.', 'error');
    return;
  }
  if (next !== value('forgot-new-confirm')) {
    showToast('The new passwords do not match.', 'error');
    return;
  }
  button.disabled = true;
  try {
    await clientApi.clientResetPassphraseWithPasscode(email, pin, next, state.status?.gateway_url || '');
    closeModal();
    render();
    showToast('Password reset. Sign in with your new password.', 'success');
  } catch (error) {
    showToast(error, 'error');
  } finally {
    button.disabled = false;
  }
}

registerActions([{ event: 'click', selector: '#btn-forgot-submit', run: (button) => submitReset(button) }]);

// The account password change dialog of Settings. A vault's own password is changed from that
// vault's details instead.

import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { closeModal, modalElement, openModal } from '../core/dialogs.js';
import { refreshStatus } from '../core/timers.js';
import { showToast } from '../core/toasts.js';
import { closeButton, dialogMarkup, enterPresses, fieldMarkup, withBusyButton } from './modal-markup.js';

const MIN_PASSWORD_LENGTH = 8;

export function openChangePassword() {
  openModal(
    dialogMarkup({
      title: 'Change password',
      subtitle: 'Your vault and its contents stay intact.',
      body: `
        <form class="form" id="change-password-form" autocomplete="off">
          ${fieldMarkup({ id: 'change-old', label: 'Current password', type: 'password', autocomplete: 'current-password' })}
          ${fieldMarkup({ id: 'change-new', label: 'New password', type: 'password', placeholder: '8+ characters', autocomplete: 'new-password' })}
          ${fieldMarkup({ id: 'change-new-confirm', label: 'Confirm new password', type: 'password', autocomplete: 'new-password' })}
        </form>`,
      footer: `${closeButton()}<button type="button" class="btn btn-primary" id="btn-change-submit">Change password</button>`,
    }),
  );
}

async function submitChangePassword(button) {
  const oldPassphrase = modalElement('change-old')?.value ?? '';
  const newPassphrase = modalElement('change-new')?.value ?? '';
  const confirmation = modalElement('change-new-confirm')?.value ?? '';
  // The length counts UTF-16 code units, as the field's own length does.
  if (!oldPassphrase || newPassphrase.length < MIN_PASSWORD_LENGTH || newPassphrase !== confirmation) {
    showToast('Enter your current password and match the new 8+ character password twice.', 'error');
    return;
  }
  try {
    await withBusyButton(button, 'Changing...', () => clientApi.clientChangePassphrase(oldPassphrase, newPassphrase));
  } catch (error) {
    showToast(error, 'error');
    return;
  }
  closeModal();
  await refreshStatus();
  showToast('Password changed.', 'success');
}

registerActions([
  { event: 'click', selector: '#btn-change-passphrase', run: () => openChangePassword() },
  { event: 'click', selector: '#btn-change-submit', run: (button) => submitChangePassword(button) },
  enterPresses('#change-old, #change-new, #change-new-confirm', 'btn-change-submit'),
]);

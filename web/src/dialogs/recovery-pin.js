// The set-recovery-PIN dialog of Settings.

import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { closeModal, modalElement, openModal } from '../core/dialogs.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { isRecoveryPin } from '../format/recovery-pin.js';
import { closeButton, dialogMarkup, enterPresses, fieldMarkup, withBusyButton } from './modal-markup.js';

export function openSetRecoveryPin() {
  openModal(
    dialogMarkup({
      title: 'Set recovery PIN',
      subtitle: '4-10 digits, used to verify your account',
      body: `
        <form class="form" id="recovery-pin-form" autocomplete="off">
          ${fieldMarkup({ id: 'recovery-pin-input', label: 'New PIN', type: 'password', placeholder: '4-10 digits', maxLength: 10, numeric: true })}
          ${fieldMarkup({ id: 'recovery-pin-confirm', label: 'Confirm PIN', type: 'password', placeholder: 'Repeat the same PIN', maxLength: 10, numeric: true })}
        </form>
        <p class="field-hint">Keep this PIN safe. It lets you reset a forgotten account password while preserving your memories. It is never saved on this device.</p>`,
      footer: `${closeButton()}<button type="button" class="btn btn-primary" id="btn-save-recovery-pin">Set recovery PIN</button>`,
    }),
  );
  const pin = modalElement('recovery-pin-input');
  if (pin) pin.minLength = 4;
}

async function saveRecoveryPin(button) {
  const pinField = modalElement('recovery-pin-input');
  const confirmField = modalElement('recovery-pin-confirm');
  const pin = pinField?.value.trim() ?? '';
  const confirmation = confirmField?.value.trim() ?? '';
  if (!isRecoveryPin(pin)) {
    showToast('Enter a recovery PIN of 4-10 digits.', 'error');
    pinField?.focus();
    return;
  }
  if (pin !== confirmation) {
    showToast('The PINs do not match.', 'error');
    confirmField?.focus();
    return;
  }
  try {
    const status = await withBusyButton(button, 'Saving...', () => clientApi.clientSetPasscode(pin));
    state.status = status;
    if (pinField) pinField.value = '';
    if (confirmField) confirmField.value = '';
    closeModal();
    render();
    showToast('Recovery PIN set. Use it to verify your account for server-side actions.', 'success');
  } catch (error) {
    showToast(error, 'error');
  }
}

registerActions([
  { event: 'click', selector: '#btn-set-recovery-pin', run: () => openSetRecoveryPin() },
  { event: 'click', selector: '#btn-save-recovery-pin', run: (button) => saveRecoveryPin(button) },
  enterPresses('#recovery-pin-input, #recovery-pin-confirm', 'btn-save-recovery-pin'),
]);

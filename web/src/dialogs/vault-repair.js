// Finish vault setup: the one-time repair a vault needs before an application can be routed to it
// on this device, followed by the routing that asked for it.

import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { closeModal, openModal } from '../core/dialogs.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';
import { inContext } from '../format/friendly.js';
import { isRecoveryPin } from '../format/recovery-pin.js';
import { closeButton, dialogMarkup, fieldMarkup, withBusyButton } from './modal-markup.js';
import { findVault } from './vault-common.js';

export function openFinishVaultSetup(appId, vaultId) {
  const name = findVault(vaultId)?.name || 'this vault';
  const lead = state.status?.has_passcode ? 'Enter your recovery PIN.' : 'Choose a 4-10 digit recovery PIN.';
  openModal(
    dialogMarkup({
      title: 'Finish vault setup',
      subtitle: `Velmor needs one quick confirmation before this app can use ${name}.`,
      body: `
        <div class="form" id="vault-routing-form">
          ${fieldMarkup({ id: 'vault-routing-passphrase', label: 'Vault password', type: 'password', placeholder: "Enter this vault's password" })}
          ${fieldMarkup({ id: 'vault-routing-pin', label: 'Recovery PIN', type: 'password', placeholder: '4-10 digits', numeric: true })}
          <p class="field-hint">${escapeHtml(`${lead} Velmor uses this once to finish setup, then switches the app to ${name}.`)}</p>
        </div>`,
      footer: `${closeButton()}<button type="button" class="btn btn-primary" id="btn-repair-vault-routing" data-app-id="${escapeHtml(appId)}" data-vault-id="${escapeHtml(vaultId)}">Finish and switch</button>`,
    }),
  );
}

async function finishVaultSetup(button) {
  const passwordField = document.getElementById('vault-routing-passphrase');
  const pinField = document.getElementById('vault-routing-pin');
  const password = passwordField?.value ?? '';
  const pin = pinField?.value.trim() ?? '';
  if (!password) {
    showToast("Enter this vault's password.", 'error');
    passwordField?.focus();
    return;
  }
  if (!isRecoveryPin(pin)) {
    showToast('Enter a recovery PIN of 4-10 digits.', 'error');
    pinField?.focus();
    return;
  }
  const { appId, vaultId } = button.dataset;
  try {
    await withBusyButton(button, 'Finishing...', async () => {
      state.status = await clientApi.clientRepairVaultForRouting(vaultId, password, pin);
      state.status = await clientApi.clientAssignAppVault(appId, vaultId, pin);
    });
    passwordField.value = '';
    pinField.value = '';
    closeModal();
    render();
    showToast('Vault is ready. App switched.', 'success');
  } catch (error) {
    showToast(inContext('Could not finish vault setup: ', error), 'error');
  }
}

registerActions([{ event: 'click', selector: '#btn-repair-vault-routing', run: (element) => finishVaultSetup(element) }]);


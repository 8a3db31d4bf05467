// The create vault dialog.

import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { closeModal, openModal } from '../core/dialogs.js';
import { render } from '../core/render.js';
import { isSignedIn, state, vaultList } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { isRecoveryPin } from '../format/recovery-pin.js';
import { vaultSlots } from '../format/vault-cards.js';
import { closeButton, dialogMarkup, enterPresses, fieldMarkup, withBusyButton } from './modal-markup.js';

export function openCreateVault() {
  if (!isSignedIn()) {
    showToast('Sign in to create a vault.', 'error');
    return;
  }
  const { free } = vaultSlots(state.status);
  if (free === 0) {
    showToast('This account has no open vault slot. Delete a vault to make room for a new one.', 'error');
    return;
  }
  openModal(
    dialogMarkup({
      title: 'Create vault',
      subtitle: `${free} free vault slot${free === 1 ? '' : 's'}`,
      body: `
        ${fieldMarkup({ id: 'vault-name', label: 'Vault name', placeholder: 'Work memory', maxLength: 80 })}
        ${fieldMarkup({ id: 'vault-alias', label: 'VaultID', placeholder: 'work-memory', maxLength: 64 })}
        ${fieldMarkup({ id: 'vault-pin', label: 'Recovery PIN', type: 'password', placeholder: 'Your account PIN', numeric: true, hint: 'Protects password recovery for this vault.' })}
        <p class="note">Your vault is protected through your account. No separate vault password is needed.</p>`,
      footer: `${closeButton()}<button type="button" class="btn btn-primary" id="btn-vault-submit">Create vault</button>`,
    }),
  );
}

// Brings a vault's card into view with the focus on its "Details" button.
function showVaultCard(vaultId) {
  const details = [...document.querySelectorAll('[data-vault-detail]')].find((element) => element.dataset.vaultDetail === vaultId);
  details?.closest('.vault-card')?.scrollIntoView({ block: 'nearest' });
  details?.focus();
}

async function submitCreateVault(button) {
  const pin = document.getElementById('vault-pin')?.value ?? '';
  const name = document.getElementById('vault-name')?.value.trim() ?? '';
  const alias = document.getElementById('vault-alias')?.value.trim() ?? '';
  if (!isRecoveryPin(pin)) {
    showToast('Enter your recovery PIN (4-10 digits).', 'error');
    return;
  }
  if (!name || !alias) {
    showToast('Add a vault name and identifier.', 'error');
    return;
  }
  const before = new Set(vaultList().map((vault) => vault.id));
  try {
    state.status = await withBusyButton(button, 'Creating...', () => clientApi.clientCreateVault(name, alias, pin));
    closeModal();
    // The user lands on the new vault: its card in the Vaults view, highlighted and in view.
    const created = vaultList().find((vault) => !before.has(vault.id)) ?? vaultList().find((vault) => vault.user_vault_id === alias);
    state.view = 'vaults';
    if (created) state.selectedVaultId = created.id;
    render();
    if (created) showVaultCard(created.id);
    showToast('Vault created', 'success');
  } catch (error) {
    showToast(error, 'error');
  }
}

registerActions([
  { event: 'click', selector: '#btn-create-vault', run: () => openCreateVault() },
  { event: 'click', selector: '#btn-vault-submit', run: (element) => submitCreateVault(element) },
  enterPresses('#vault-name, #vault-alias, #vault-pin', 'btn-vault-submit'),
]);

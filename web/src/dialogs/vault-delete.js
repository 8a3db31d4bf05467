// Deleting a vault: a typed DELETE, then a hold-to-confirm with the account credential.

import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { closeModal, openModal } from '../core/dialogs.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';
import { attachHoldToConfirm, holdButtonMarkup } from './hold-confirm.js';
import { closeButton, dialogMarkup, enterPresses } from './modal-markup.js';
import { findVault } from './vault-common.js';

const PROOF_KINDS = new Set(['pin', 'password']);
const PROOF_CHOICE = `<div class="field"><label for="vault-delete-proof-kind">Confirm with</label>
          <select class="input" id="vault-delete-proof-kind"><option value="pin">Account PIN</option><option value="password">Account password</option></select></div>`;

function openDeleteConfirm(vaultId) {
  const vault = findVault(vaultId);
  if (!vault) return;
  openModal(
    dialogMarkup({
      title: 'Delete vault?',
      subtitle: vault.name,
      body: `
        <p>${escapeHtml(`This permanently deletes "${vault.name}" and everything stored in it. This cannot be undone.`)}</p>
        <p>Type <strong>DELETE</strong> below to confirm.</p>
        <div class="field">
          <label for="vault-delete-confirm">Type DELETE to confirm</label>
          <input class="input" id="vault-delete-confirm" type="text" placeholder="DELETE" autocomplete="off" spellcheck="false">
        </div>`,
      footer: `${closeButton()}<button type="button" class="btn btn-danger solid" id="btn-vault-delete-next" data-vault-id="${escapeHtml(vault.id)}">Continue</button>`,
    }),
  );
}

function openDeleteHold(vaultId) {
  const vault = findVault(vaultId);
  if (!vault) return;
  const byPassword = Boolean(state.status?.vault_management_password);
  openModal(
    dialogMarkup({
      title: 'Hold to delete',
      subtitle: vault.name,
      body: `
        <p>${escapeHtml(`Press and hold the button below for 3 seconds to permanently delete "${vault.name}".`)}</p>
        ${byPassword ? PROOF_CHOICE : ''}
        <div class="field">
          <label for="vault-delete-passcode">${byPassword ? 'Account PIN or password' : 'Account PIN'}</label>
          <input class="input" id="vault-delete-passcode" type="password" placeholder="${byPassword ? 'Enter the selected account credential' : 'Enter your account PIN'}" autocomplete="off">
          <p class="field-hint">Required to confirm this server-side deletion. It is used only to verify your account and is never saved.</p>
        </div>
        ${holdButtonMarkup('btn-hold-delete', 'Hold to delete vault')}`,
      footer: closeButton(),
    }),
  );
  state.modalCleanup = attachHoldToConfirm(document.getElementById('btn-hold-delete'), {
    field: document.getElementById('vault-delete-passcode'),
    emptyText: byPassword ? 'Enter your account PIN or password before holding.' : 'Enter your account PIN before holding.',
    // Without an account password the PIN is the one credential there is: no choice to make.
    action: (credential) =>
      deleteVault(vault.id, credential, byPassword ? document.getElementById('vault-delete-proof-kind')?.value : 'pin'),
  });
}

async function deleteVault(vaultId, credential, proofKind) {
  if (!PROOF_KINDS.has(proofKind)) {
    showToast('Choose account PIN or account password.', 'error');
    return false;
  }
  try {
    state.status = await clientApi.clientDeleteVault(vaultId, credential, proofKind);
  } catch (error) {
    showToast(error, 'error');
    return false;
  }
  if (state.selectedVaultId === vaultId) state.selectedVaultId = '';
  closeModal();
  render();
  showToast('Vault deleted', 'success');
  return true;
}

registerActions([
  { event: 'click', selector: '[data-vault-delete]', run: (element) => openDeleteConfirm(element.dataset.vaultDelete) },
  {
    event: 'click',
    selector: '#btn-vault-delete-next',
    run: (element) => {
      if (document.getElementById('vault-delete-confirm')?.value.trim() !== 'DELETE') {
        showToast('Type DELETE in all caps to confirm.', 'error');
        return;
      }
      openDeleteHold(element.dataset.vaultId);
    },
  },
  enterPresses('#vault-delete-confirm', 'btn-vault-delete-next'),
]);

// Resetting a vault: two warnings, then a hold-to-confirm with the credential.

import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { closeModal, openModal } from '../core/dialogs.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';
import { attachHoldToConfirm, holdButtonMarkup } from './hold-confirm.js';
import { closeButton, dialogMarkup } from './modal-markup.js';
import { findVault } from './vault-common.js';

const PROOF_KINDS = new Set(['pin', 'password', 'legacy']);

// The footers of the two warnings. The second one puts "Cancel" where the first one had
// "Continue", so that a double click on the first "Continue" cannot pass both warnings.
function continueButton(id, vaultId, { cancelLast = false } = {}) {
  const next = `<button type="button" class="btn btn-danger solid" id="${id}" data-vault-id="${escapeHtml(vaultId)}">Continue</button>`;
  return cancelLast ? `${next}${closeButton()}` : `${closeButton()}${next}`;
}

function openResetWarning(vaultId) {
  const vault = findVault(vaultId);
  if (!vault) return;
  openModal(
    dialogMarkup({
      title: `Reset "${vault.name}"?`,
      subtitle: 'Warning 1 of 2',
      body: '<p>This permanently erases everything stored in this vault and starts it fresh. This cannot be undone.</p>',
      footer: continueButton('btn-reset-warning-2', vault.id),
    }),
  );
}

function openResetSecondWarning(vaultId) {
  const vault = findVault(vaultId);
  if (!vault) return;
  openModal(
    dialogMarkup({
      title: 'Are you absolutely sure?',
      subtitle: 'Warning 2 of 2',
      body: `<p>${escapeHtml(`Every memory in "${vault.name}" will be permanently lost. There is no recovery. If you continue, you need to hold the reset button for 3 seconds to confirm.`)}</p>`,
      footer: continueButton('btn-reset-hold-stage', vault.id, { cancelLast: true }),
    }),
  );
}

function openResetHold(vaultId) {
  const vault = findVault(vaultId);
  if (!vault) return;
  const byAccount = Boolean(state.status?.vault_management_password);
  const proofChoice = byAccount
    ? `<div class="field"><label for="vault-reset-proof-kind">Confirm with</label>
         <select class="input" id="vault-reset-proof-kind"><option value="pin">Account PIN</option><option value="password">Account password</option></select></div>`
    : '';
  const label = byAccount ? 'Account PIN or password' : "This vault's passphrase";
  const placeholder = byAccount ? 'Enter your account PIN or password' : "Enter this vault's passphrase";
  openModal(
    dialogMarkup({
      title: 'Hold to reset',
      subtitle: vault.name,
      body: `
        <p>Press and hold the button below for 3 seconds to permanently wipe this vault.</p>
        ${proofChoice}
        <div class="field">
          <label for="vault-reset-passphrase">${label}</label>
          <input class="input" id="vault-reset-passphrase" type="password" placeholder="${placeholder}" autocomplete="off">
          <p class="field-hint">Enter it again to confirm this reset. Your vault's name and account access will stay the same.</p>
        </div>
        ${holdButtonMarkup('btn-hold-reset', 'Hold to reset vault')}`,
      footer: closeButton(),
    }),
  );
  const button = document.getElementById('btn-hold-reset');
  state.modalCleanup = attachHoldToConfirm(button, {
    field: document.getElementById('vault-reset-passphrase'),
    emptyText: byAccount ? 'Enter your account PIN or password before holding.' : "Enter this vault's passphrase before holding.",
    action: (credential) => {
      const proofKind = byAccount ? document.getElementById('vault-reset-proof-kind')?.value : 'legacy';
      return resetVault(vault.id, credential, proofKind);
    },
  });
}

async function resetVault(vaultId, credential, proofKind) {
  if (!PROOF_KINDS.has(proofKind)) {
    showToast('Choose account PIN or account password.', 'error');
    return false;
  }
  try {
    state.status = await clientApi.clientResetVault(vaultId, credential, proofKind);
  } catch (error) {
    showToast(error, 'error');
    return false;
  }
  closeModal();
  render();
  showToast('Vault reset. It is fresh and empty now.', 'success');
  return true;
}

registerActions([
  { event: 'click', selector: '[data-vault-reset]', run: (element) => openResetWarning(element.dataset.vaultReset) },
  { event: 'click', selector: '#btn-reset-warning-2', run: (element) => openResetSecondWarning(element.dataset.vaultId) },
  { event: 'click', selector: '#btn-reset-hold-stage', run: (element) => openResetHold(element.dataset.vaultId) },
]);

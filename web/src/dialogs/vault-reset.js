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
import { findVault, hasOwnPassword } from './vault-common.js';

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

// What the reset asks for, after what the user has: the account PIN or password where the account
// confirms vault changes with either; else the vault's own password for a vault that has one;
// else the account PIN, which confirms a reset of any vault.
const RESET_PROOFS = {
  account: {
    label: 'Account PIN or password',
    placeholder: 'Enter your account PIN or password',
    hint: "Enter it again to confirm this reset. Your vault's name and account access will stay the same.",
    emptyText: 'Enter your account PIN or password before holding.',
  },
  vault: {
    label: "This vault's passphrase",
    placeholder: "Enter this vault's passphrase",
    hint: "Enter it again to confirm this reset. Your vault's name and account access will stay the same.",
    emptyText: "Enter this vault's passphrase before holding.",
    kind: 'legacy',
  },
  pin: {
    label: 'Account PIN',
    placeholder: 'Enter your account PIN',
    hint: "Your account's recovery PIN confirms this reset. Your vault's name and account access will stay the same.",
    emptyText: 'Enter your account PIN before holding.',
    kind: 'pin',
  },
};

function resetProof(vault) {
  if (state.status?.vault_management_password) return RESET_PROOFS.account;
  return hasOwnPassword(vault) ? RESET_PROOFS.vault : RESET_PROOFS.pin;
}

function openResetHold(vaultId) {
  const vault = findVault(vaultId);
  if (!vault) return;
  const proof = resetProof(vault);
  const byAccount = proof === RESET_PROOFS.account;
  const proofChoice = byAccount
    ? `<div class="field"><label for="vault-reset-proof-kind">Confirm with</label>
         <select class="input" id="vault-reset-proof-kind"><option value="pin">Account PIN</option><option value="password">Account password</option></select></div>`
    : '';
  const { label, placeholder } = proof;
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
          <p class="field-hint">${escapeHtml(proof.hint)}</p>
        </div>
        ${holdButtonMarkup('btn-hold-reset', 'Hold to reset vault')}`,
      footer: closeButton(),
    }),
  );
  const button = document.getElementById('btn-hold-reset');
  state.modalCleanup = attachHoldToConfirm(button, {
    field: document.getElementById('vault-reset-passphrase'),
    emptyText: proof.emptyText,
    action: (credential) => {
      const proofKind = byAccount ? document.getElementById('vault-reset-proof-kind')?.value : proof.kind;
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

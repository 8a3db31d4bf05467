// The vault details dialog and the rename and vault password dialogs it leads to.

import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { closeModal, openModal } from '../core/dialogs.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { copyText, showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';
import { isRecoveryPin } from '../format/recovery-pin.js';
import { vaultAlias } from '../format/vault-cards.js';
import { closeButton, dialogMarkup, enterPresses, fieldMarkup, withBusyButton } from './modal-markup.js';
import { connectedAppsOf, findVault, hasOwnPassword, vaultStateOf } from './vault-common.js';

const MIN_VAULT_PASSWORD_CODE_POINTS = 8;

function detailsSubtitle(vault, apps) {
  if (vault.locked) return `Locked. ${vault.locked_reason || ''}`.trim();
  if (vaultStateOf(vault) === 'Open') return `Open. ${apps} connected app${apps === 1 ? '' : 's'}.`;
  return 'Closed. Open it to let apps use it.';
}

export function openVaultDetails(vaultId) {
  const vault = findVault(vaultId);
  if (!vault) return;
  state.selectedVaultId = vault.id;
  render();
  const status = state.status ?? {};
  const apps = connectedAppsOf(vault);
  const id = escapeHtml(vault.id);
  const managedByPassword = Boolean(status.vault_management_password);
  const buttons = [`<button type="button" class="btn" data-vault-copy-alias="${id}">Copy VaultID</button>`];
  if (status.can_rename_vault) buttons.push(`<button type="button" class="btn" data-vault-rename="${id}">Rename</button>`);
  if (hasOwnPassword(vault)) buttons.push(`<button type="button" class="btn" data-vault-password="${id}">Change password</button>`);
  if (managedByPassword || !vault.locked) buttons.push(`<button type="button" class="btn btn-danger" data-vault-reset="${id}">Reset</button>`);
  if (status.can_delete_vault && (Number(status.vault_count) > 1 || managedByPassword)) {
    buttons.push(`<button type="button" class="btn btn-danger" data-vault-delete="${id}">Delete</button>`);
  }
  openModal(
    dialogMarkup({
      title: vault.name,
      subtitle: detailsSubtitle(vault, apps),
      body: `
        <dl class="detail-rows">
          <div class="detail-row"><dt>VaultID</dt><dd class="mono">${escapeHtml(vaultAlias(vault))}</dd></div>
          <div class="detail-row"><dt>Status</dt><dd>${vaultStateOf(vault)}</dd></div>
          <div class="detail-row"><dt>Connected apps</dt><dd>${apps}</dd></div>
        </dl>
        <div class="dialog-actions">${buttons.join('')}</div>`,
      footer: closeButton('Close'),
    }),
  );
}

function openRenameVault(vaultId) {
  const vault = findVault(vaultId);
  if (!vault) return;
  openModal(
    dialogMarkup({
      title: 'Rename vault',
      subtitle: vault.name,
      body: fieldMarkup({ id: 'vault-rename-input', label: 'Vault name', value: vault.name, maxLength: 80 }),
      footer: `${closeButton()}<button type="button" class="btn btn-primary" id="btn-vault-rename-submit" data-vault-id="${escapeHtml(vault.id)}">Rename</button>`,
    }),
  );
}

async function submitRename(button) {
  const name = document.getElementById('vault-rename-input')?.value.trim() ?? '';
  if (!name) {
    showToast('Enter a vault name.', 'error');
    return;
  }
  try {
    state.status = await withBusyButton(button, 'Renaming...', () => clientApi.clientRenameVault(button.dataset.vaultId, name));
    closeModal();
    render();
    showToast('Vault renamed', 'success');
  } catch (error) {
    showToast(error, 'error');
  }
}

function openVaultPassword(vaultId) {
  const vault = findVault(vaultId);
  if (!vault) return;
  openModal(
    dialogMarkup({
      title: 'Change vault password',
      subtitle: vault.name,
      body: `
        ${fieldMarkup({ id: 'vault-password-old', label: "This vault's current password", type: 'password', placeholder: 'Current vault password' })}
        ${fieldMarkup({ id: 'vault-password-new', label: 'New vault password', type: 'password', placeholder: '8+ characters' })}
        ${fieldMarkup({ id: 'vault-password-confirm', label: 'Confirm new vault password', type: 'password' })}
        ${fieldMarkup({ id: 'vault-password-pin', label: 'Recovery PIN', type: 'password', placeholder: '4-10 digits', numeric: true, hint: 'Keeps PIN unlock and app routing working. Sets your recovery PIN when none is set yet.' })}`,
      footer: `${closeButton()}<button type="button" class="btn btn-primary" id="btn-vault-password-submit" data-vault-id="${escapeHtml(vault.id)}">Change password</button>`,
    }),
  );
}

async function submitVaultPassword(button) {
  const fields = ['vault-password-old', 'vault-password-new', 'vault-password-confirm', 'vault-password-pin'].map((id) => document.getElementById(id));
  const [oldPassword, newPassword, confirm, pin] = fields.map((field) => field?.value ?? '');
  if (!oldPassword || [...newPassword].length < MIN_VAULT_PASSWORD_CODE_POINTS || newPassword !== confirm) {
    showToast("Enter this vault's current password and match the new 8+ character password twice.", 'error');
    return;
  }
  if (!isRecoveryPin(pin)) {
    showToast('Enter your 4-10 digit recovery PIN.', 'error');
    return;
  }
  try {
    const status = await withBusyButton(button, 'Changing...', () =>
      clientApi.clientChangeVaultPassphrase(button.dataset.vaultId, oldPassword, newPassword, pin),
    );
    state.status = status;
    for (const field of fields) if (field) field.value = '';
    closeModal();
    render();
    showToast('Vault password changed. Connected apps keep working.', 'success');
  } catch (error) {
    showToast(error, 'error');
  }
}

registerActions([
  { event: 'click', selector: '[data-vault-detail]', run: (element) => openVaultDetails(element.dataset.vaultDetail) },
  {
    event: 'click',
    selector: '[data-vault-copy-alias]',
    run: (element) => {
      const vault = findVault(element.dataset.vaultCopyAlias);
      if (vault) copyText(vaultAlias(vault), 'VaultID');
    },
  },
  { event: 'click', selector: '[data-vault-rename]', run: (element) => openRenameVault(element.dataset.vaultRename) },
  { event: 'click', selector: '#btn-vault-rename-submit', run: (element) => submitRename(element) },
  enterPresses('#vault-rename-input', 'btn-vault-rename-submit'),
  { event: 'click', selector: '[data-vault-password]', run: (element) => openVaultPassword(element.dataset.vaultPassword) },
  { event: 'click', selector: '#btn-vault-password-submit', run: (element) => submitVaultPassword(element) },
]);

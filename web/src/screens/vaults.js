// The Vaults view: the account's vault slots, the vault cards and their open-vault switches.

import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { render } from '../core/render.js';
import { state, vaultList } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';
import { connectedAppCount, isVaultOpen, vaultActivityRate, vaultAlias, vaultSlots } from '../format/vault-cards.js';
import '../dialogs/vault-create.js';
import '../dialogs/vault-delete.js';
import '../dialogs/vault-details.js';
import '../dialogs/vault-reset.js';

// Below this rate the activity bar is drawn dimmed.
const LOW_ACTIVITY_PERCENT = 30;

function chip(vault, open) {
  if (vault.locked) return '<span class="chip bad">Locked</span>';
  if (open) return '<span class="chip ok"><span class="status-dot live"></span>Open</span>';
  return '<span class="chip">Closed</span>';
}

function vaultCard(status, vault, now) {
  const open = isVaultOpen(status, vault.id);
  const rate = vaultActivityRate(status, vault);
  const apps = connectedAppCount(status, vault.id, now);
  const id = escapeHtml(vault.id);
  const name = escapeHtml(vault.name);
  const tooltip = vault.locked ? vault.locked_reason || '' : 'Keep this vault open for routing';
  return `
    <article class="vault-card${vault.id === state.selectedVaultId ? ' selected' : ''}">
      <div class="vault-card-head">
        <div class="vault-card-title"><h3>${name}</h3>${chip(vault, open)}</div>
        <label class="switch" title="${escapeHtml(tooltip)}">
          <input type="checkbox" class="open-vault-toggle" data-vault-id="${id}" aria-label="Open ${name}"${open ? ' checked' : ''}${vault.locked ? ' disabled' : ''}>
          <span class="switch-track"></span>
        </label>
      </div>
      <div class="vault-alias mono">VaultID: ${escapeHtml(vaultAlias(vault))}</div>
      <div class="vault-metrics">
        <div class="metric"><span class="metric-label">Connected Apps</span><span class="metric-value">${vault.locked ? 'Locked' : `${apps} active`}</span></div>
        <div class="metric"><span class="metric-label">Activity Rate</span><span class="metric-value">${rate}%</span></div>
      </div>
      <div class="meter${rate < LOW_ACTIVITY_PERCENT ? ' low' : ''}"><span style="width: ${rate}%"></span></div>
      ${vault.locked && vault.locked_reason ? `<p class="vault-locked-reason">${escapeHtml(vault.locked_reason)}</p>` : ''}
      <div class="vault-card-foot">
        ${vault.locked ? '<span class="badge bad"><span class="status-dot bad"></span>Encrypted (Locked)</span>' : '<span class="badge ok"><span class="status-dot live"></span>AES-256 Verified</span>'}
        <button type="button" class="btn btn-small" data-vault-detail="${id}">Details</button>
      </div>
    </article>`;
}

export function renderVaultsView() {
  const status = state.status ?? {};
  const slots = vaultSlots(status);
  const vaults = vaultList(status);
  const now = Date.now() / 1000;
  const cards = vaults.length
    ? `<div class="vault-grid">${vaults.map((vault) => vaultCard(status, vault, now)).join('')}</div>`
    : '<p class="empty-note">No vault is available for this account yet.</p>';
  return `
    <section class="view-section">
      <div class="section-head">
        <h1>Memory Vaults</h1>
        <span class="chip">${slots.usable}/${slots.limit} usable slots</span>
        <span class="section-spacer"></span>
        <button type="button" class="btn btn-primary" id="btn-create-vault"${slots.atLimit ? ' disabled' : ''}>+ Add New Vault</button>
      </div>
      <p class="muted">Primary and project vaults. Open vaults accept real-time reads and writes from connected clients.</p>
      ${slots.atLimit ? '<p class="notice">This account is at its current vault limit.</p>' : ''}
      ${cards}
    </section>`;
}

async function toggleOpenVault(input) {
  const status = state.status ?? {};
  const open = new Set(Array.isArray(status.open_vault_ids) ? status.open_vault_ids : []);
  const vaultId = input.dataset.vaultId;
  if (input.checked) {
    const max = Number(status.max_open_vaults) || 0;
    if (!open.has(vaultId) && open.size >= max) {
      showToast(`Only ${max} vaults can be open at once.`, 'error');
      render();
      return;
    }
    open.add(vaultId);
  } else {
    open.delete(vaultId);
  }
  try {
    state.status = await clientApi.clientSetOpenVaults([...open]);
    render();
    showToast('Open vaults updated', 'success');
  } catch (error) {
    showToast(error, 'error');
    render();
  }
}

registerActions([{ event: 'change', selector: '.open-vault-toggle', run: (element) => toggleOpenVault(element) }]);

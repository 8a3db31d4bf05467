// Shared reads of the vault dialogs.

import { state, vaultList } from '../core/state.js';
import { connectedAppCount, isVaultOpen } from '../format/vault-cards.js';

export function findVault(vaultId) {
  return vaultList().find((vault) => vault.id === vaultId) ?? null;
}

export function vaultStateOf(vault) {
  if (vault.locked) return 'Locked';
  return isVaultOpen(state.status, vault.id) ? 'Open' : 'Closed';
}

export function connectedAppsOf(vault) {
  return connectedAppCount(state.status, vault.id, Date.now() / 1000);
}

// The dialog that `button` sits in is still the open one.
export function inOpenDialog(element) {
  return Boolean(element?.isConnected && state.openModal?.contains(element));
}

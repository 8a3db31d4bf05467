// Shared reads of the vault dialogs.

import { state, vaultList } from '../core/state.js';
import { connectedAppCount, isVaultOpen } from '../format/vault-cards.js';

export function findVault(vaultId) {
  return vaultList().find((vault) => vault.id === vaultId) ?? null;
}

// Whether the vault has a password of its own that the user knows. A vault set up through this
// program has none: the program makes its passphrase itself and keeps the vault reachable through
// the account, whose recovery capsule of the vault the service holds from the start. A vault the
// service holds no capsule of is opened by its own password only (an older vault).
export function hasOwnPassword(vault) {
  return vault?.has_capsule === false;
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

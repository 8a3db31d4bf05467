// What a vault card shows, worked out from the status record alone.

// Routes seen this recently count as connected to their vault.
export const CONNECTED_WINDOW_SECONDS = 300;

function routesOf(status) {
  return Array.isArray(status?.app_routes) ? status.app_routes : [];
}

function count(value) {
  const number = Number(value);
  return Number.isFinite(number) && number > 0 ? number : 0;
}

// The VaultID shown for a vault: its own alias, or `primary` for the account's unnamed first vault.
export function vaultAlias(vault) {
  return vault?.user_vault_id ? String(vault.user_vault_id) : 'primary';
}

// A card reads the open state from the status's own list, never from a fallback.
export function isVaultOpen(status, vaultId) {
  const ids = Array.isArray(status?.open_vault_ids) ? status.open_vault_ids : [];
  return ids.includes(vaultId);
}

export function connectedAppCount(status, vaultId, nowSeconds) {
  return routesOf(status).filter(
    (route) =>
      route.assigned_vault_id === vaultId &&
      nowSeconds - Number(route.last_seen_unix) < CONNECTED_WINDOW_SECONDS,
  ).length;
}

// The card's activity rate in percent: a floor for every vault, a higher start for the vaults in
// use, and more for each route assigned to it and for the requests those routes made.
export function vaultActivityRate(status, vault) {
  const routes = routesOf(status).filter((route) => route.assigned_vault_id === vault.id);
  const requests = routes.reduce((sum, route) => sum + count(route.request_count), 0);
  const inUse = isVaultOpen(status, vault.id) || (Boolean(vault.id) && vault.id === status?.vault_id);
  const base = inUse ? 24 : 8;
  return Math.max(8, Math.min(100, base + 18 * routes.length + Math.min(42, 3 * requests)));
}

// The account's vault slots: how many it may hold, holds, and has free.
export function vaultSlots(status) {
  const limit = count(status?.vault_limit);
  const held = count(status?.vault_count);
  return {
    limit,
    held,
    usable: Math.min(held, limit),
    free: Math.max(0, limit - held),
    atLimit: held >= limit,
  };
}

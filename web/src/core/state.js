// The page's state: everything the page shows is derived from the last status record and the few
// small records that commands return. Nothing is kept between runs.

export const state = {
  status: null,
  view: 'overview',
  bridgeReady: false,
  bridgePhase: 'signed_out',
  bridgeError: '',
  bridgeLatencyMs: 4,
  bridgeRestarting: false,
  lastError: '',
  openModal: null,
  modalCleanup: null,
  shownPopupId: null,
  ackOnClose: null,
  inboxOpen: false,
  inboxError: '',
  statusRefreshing: false,
  statusFailures: 0,
  statusRetryTimer: null,
  messagesPolling: false,
  messageFailures: 0,
  messageRetryAfter: null,
  admissionPassphrase: '',
  admissionTimer: null,
  termsAccepted: false,
  registrationPin: '',
  selectedVaultId: '',
  expandedRouteGroups: new Set(),
  openVaultMenuAppId: null,
  selectedAppId: 'claude',
  requestCountAtCopy: new Map(),
  deletionStatus: null,
  cancelAvailabilityCheck: null,
  // Preview mode: the demo account answers every command until the user leaves it.
  preview: false,
  // The service refused the stored session (at start or later): the gate says so until the
  // user signs in again.
  sessionEnded: false,
  // The bridge's active connections at the last poll; null before the first answer.
  bridgeConnections: null,
  // The bridge's count of recorded routes at the last poll; null before the first answer.
  bridgeRouteChanges: null,
};

// How long an app route counts as recently seen, in seconds.
export const RECENT_ROUTE_SECONDS = 300;

// The account's vaults; an account that lists none but has a selected vault shows that one.
export function vaultList(status = state.status) {
  const vaults = Array.isArray(status?.vaults) ? status.vaults : [];
  if (vaults.length > 0 || !status?.vault_id) return vaults;
  return [
    {
      id: status.vault_id,
      name: 'Primary vault',
      status: 'open',
      active: true,
      user_vault_id: 'primary',
      locked: false,
      locked_reason: '',
      has_capsule: true,
    },
  ];
}

// "{name} ({user_vault_id})", the name alone without an alias, "Unknown vault" for an unknown id.
export function vaultLabel(id, status = state.status) {
  const vault = vaultList(status).find((entry) => entry.id === id);
  if (!vault) return 'Unknown vault';
  return vault.user_vault_id ? `${vault.name} (${vault.user_vault_id})` : String(vault.name);
}

// The open vaults' ids, in the status's order, each once, known vaults only. An empty open-vault
// list means every vault is open.
export function openVaultIds(status = state.status) {
  const vaults = vaultList(status);
  const known = new Set(vaults.map((vault) => vault.id));
  const listed = Array.isArray(status?.open_vault_ids) ? status.open_vault_ids : [];
  const candidates = listed.length > 0 ? listed : vaults.map((vault) => vault.id);
  const seen = new Set();
  for (const id of candidates) {
    if (id && known.has(id)) seen.add(id);
  }
  return [...seen];
}

export function isRecentRoute(route, nowSeconds) {
  return nowSeconds - Number(route?.last_seen_unix ?? 0) < RECENT_ROUTE_SECONDS;
}

export function isSignedIn(status = state.status) {
  return Boolean(status?.logged_in);
}

export function isDialogOpen() {
  return state.openModal !== null;
}

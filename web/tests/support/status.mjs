// Status records for the stand-in: a complete `ClientStatus` with every member the page reads,
// signed out and reachable unless told otherwise.

export function statusRecord(overrides = {}) {
  return {
    logged_in: false,
    gateway_url: 'https://gateway.test.invalid',
    email: '',
    username: '',
    remembered_email: '',
    can_sign_in_remembered: false,
    vault_id: '',
    vault_limit: 5,
    vault_count: 0,
    can_rename_vault: true,
    can_delete_vault: true,
    vault_management_password: false,
    read_only: false,
    deletion_effective_at: null,
    has_passcode: false,
    primary_vault_setup_required: false,
    queued: false,
    queue_position: 0,
    queue_active: 0,
    queue_cap: -1,
    passphrase_saved: false,
    security_id: '',
    server_ok: true,
    server_error: '',
    mcp_binary_ready: true,
    mcp_binary_error: '',
    mcp_binary_path: '/opt/velmorix/binaries/velmor-client',
    mcp_route_ids: {},
    vaults: [],
    messages: [],
    open_vault_ids: [],
    max_open_vaults: 4,
    app_routes: [],
    update_available: false,
    update_required: false,
    update_is_rollback: false,
    update_error: '',
    latest_version: '',
    release_notes: '',
    ...overrides,
  };
}

export function signedOut(overrides = {}) {
  return statusRecord(overrides);
}

// A signed-in account with one set-up vault, ready for the main shell.
export function signedIn(overrides = {}) {
  return statusRecord({
    logged_in: true,
    email: 'ada@example.invalid',
    username: 'ada',
    remembered_email: 'ada@example.invalid',
    vault_id: 'vault-1',
    vault_count: 1,
    has_passcode: true,
    passphrase_saved: true,
    security_id: 'ins_00112233445566778899aabbccddeeff',
    vaults: [{ id: 'vault-1', user_vault_id: 'primary', name: 'Primary', locked: false, locked_reason: '' }],
    open_vault_ids: ['vault-1'],
    ...overrides,
  });
}

// One assistant application's route as the status lists it: assigned to vault-1, first seen two
// hours before `now` (Unix seconds) and last seen ten seconds before it.
export function appRoute(appId, now, overrides = {}) {
  return {
    app_id: appId,
    display_name: '',
    client_name: appId,
    client_version: '1.0',
    assigned_vault_id: 'vault-1',
    first_seen_unix: now - 7200,
    last_seen_unix: now - 10,
    request_count: 0,
    last_method: '',
    pinned: false,
    ...overrides,
  };
}

export const BRIDGE_READY = { running: true, phase: 'ready', last_error: null, active_connections: 0, inflight_requests: 0 };
export const BRIDGE_SIGNED_OUT = { running: true, phase: 'signed_out', last_error: null, active_connections: 0, inflight_requests: 0 };

// The updater's recovery status of a launch whose reconciliation has ended and that owes nothing.
export const UPDATE_SETTLED = { pending_recovery: false, warning: null, restart_ready: false, launch_reconciled: true, rollback_needed: false };

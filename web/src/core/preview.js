// Preview mode: the page opened without the native side answers its commands from a demo
// account, kept as a working copy that the answers change. The made-up values use the reserved
// `.invalid` domain.

const APP_IDS = ['claude', 'claudecode', 'opencode', 'codex', 'cursor', 'vscode', 'gemini', 'hermes', 'grok'];

function demoRecord(nowSeconds) {
  const routeIds = Object.fromEntries(APP_IDS.map((app) => [app, `route-${app}-demo`]));
  return {
    logged_in: true,
    gateway_url: 'https://gateway.demo.invalid',
    email: 'demo@velmorix.invalid',
    username: 'demo',
    remembered_email: 'demo@velmorix.invalid',
    can_sign_in_remembered: true,
    vault_id: 'vault-demo-primary',
    vault_limit: 5,
    vault_count: 3,
    can_rename_vault: true,
    can_delete_vault: true,
    vault_management_password: true,
    read_only: false,
    deletion_effective_at: null,
    has_passcode: true,
    primary_vault_setup_required: false,
    queued: false,
    queue_position: 0,
    queue_active: 0,
    queue_cap: -1,
    passphrase_saved: true,
    security_id: 'ins_demo0000000000000000000000000000',
    server_ok: true,
    server_error: '',
    mcp_binary_ready: true,
    mcp_binary_error: '',
    mcp_binary_path: 'C:\\Program Files\\Velmorix\\binaries\\velmor-client.exe',
    mcp_route_ids: routeIds,
    vaults: [
      { id: 'vault-demo-primary', user_vault_id: 'primary', name: 'Primary', status: 'open', active: true, locked: false, locked_reason: '', has_capsule: true },
      { id: 'vault-demo-research', user_vault_id: 'research', name: 'Research', status: 'open', active: true, locked: false, locked_reason: '', has_capsule: true },
      { id: 'vault-demo-codebase', user_vault_id: 'codebase', name: 'Codebase', status: 'open', active: true, locked: false, locked_reason: '', has_capsule: true },
    ],
    messages: [],
    open_vault_ids: ['vault-demo-primary', 'vault-demo-research'],
    max_open_vaults: 2,
    app_routes: [
      {
        app_id: routeIds.claude,
        display_name: 'Claude Desktop',
        client_name: 'claude-ai',
        client_version: '0.9.0',
        assigned_vault_id: 'vault-demo-primary',
        first_seen_unix: nowSeconds - 86400,
        last_seen_unix: nowSeconds - 8,
        request_count: 52,
        last_method: 'tools/call',
        pinned: true,
      },
      {
        app_id: routeIds.cursor,
        display_name: 'Cursor',
        client_name: 'cursor-vscode',
        client_version: '1.0.0',
        assigned_vault_id: 'vault-demo-codebase',
        first_seen_unix: nowSeconds - 7200,
        last_seen_unix: nowSeconds - 540,
        request_count: 17,
        last_method: 'tools/list',
        pinned: true,
      },
      {
        app_id: routeIds.codex,
        display_name: 'GPT (Codex)',
        client_name: 'codex-mcp-client',
        client_version: '0.4.1',
        assigned_vault_id: 'vault-demo-research',
        first_seen_unix: nowSeconds - 172800,
        last_seen_unix: nowSeconds - 5400,
        request_count: 6,
        last_method: 'initialize',
        pinned: false,
      },
    ],
    update_available: false,
    update_required: false,
    update_is_rollback: false,
    update_error: '',
    latest_version: '',
    release_notes: '',
  };
}

let working = null;

// A fresh copy of the demo record, which becomes the working copy.
export function freshDemoStatus(nowMs = Date.now()) {
  working = demoRecord(Math.floor(nowMs / 1000));
  return working;
}

function demo() {
  return working ?? freshDemoStatus();
}

const BRIDGE_READY = { running: true, phase: 'ready', active_connections: 0, inflight_requests: 0, last_error: '' };

function findRoute(appId) {
  return demo().app_routes.find((route) => route.app_id === appId);
}

const ANSWERS = {
  client_status: () => demo(),
  client_registration_availability: () => ({ email_available: true, username_available: true }),
  client_bridge_status: () => ({ running: true }),
  client_heartbeat: () => true,
  client_message_popups: () => [],
  client_messages: () => demo().messages,
  client_assign_app_vault: ({ appId, vaultId }) => {
    const route = findRoute(appId);
    if (route) route.assigned_vault_id = vaultId;
    return demo();
  },
  client_set_open_vaults: ({ vaultIds }) => {
    demo().open_vault_ids = [...vaultIds];
    return demo();
  },
  client_set_app_pinned: ({ appId, pinned }) => {
    const route = findRoute(appId);
    if (route) route.pinned = Boolean(pinned);
    return demo();
  },
  client_create_vault: ({ displayName, userVaultId }) => {
    const record = demo();
    const id = `vault-${Date.now().toString(36)}`;
    record.vaults.push({
      id,
      user_vault_id: userVaultId || 'custom',
      name: displayName || 'New Vault',
      status: 'open',
      active: true,
      locked: false,
      locked_reason: '',
      has_capsule: true,
    });
    record.open_vault_ids = [...record.open_vault_ids, id];
    record.vault_count = record.vaults.length;
    return record;
  },
  client_setup_primary_vault: ({ displayName, userVaultId }) => {
    const record = demo();
    const own = record.vaults.find((vault) => vault.id === record.vault_id);
    if (own) {
      own.name = displayName || 'Primary';
      own.user_vault_id = userVaultId || 'primary';
      own.locked = false;
      own.has_capsule = true;
    }
    record.primary_vault_setup_required = false;
    record.passphrase_saved = true;
    return record;
  },
  client_rename_vault: ({ vaultId, displayName }) => {
    const vault = demo().vaults.find((entry) => entry.id === vaultId);
    if (vault) vault.name = displayName;
    return demo();
  },
  client_delete_vault: ({ vaultId }) => {
    const record = demo();
    record.vaults = record.vaults.filter((vault) => vault.id !== vaultId);
    record.open_vault_ids = record.open_vault_ids.filter((id) => id !== vaultId);
    record.vault_count = record.vaults.length;
    return record;
  },
  client_reset_vault: () => demo(),
  client_check_admission: () => demo(),
  client_login: () => {
    demo().logged_in = true;
    return demo();
  },
  client_login_remembered: () => {
    demo().logged_in = true;
    return demo();
  },
  client_register: () => {
    demo().logged_in = true;
    return demo();
  },
  client_logout: () => {
    demo().logged_in = false;
    return { server_revoked: true, warning: '' };
  },
  client_bridge_restart: () => ({ ...BRIDGE_READY }),
  client_report_bug: () => ({ ...BRIDGE_READY }),
  client_acknowledge_message: () => ({ ...BRIDGE_READY }),
  client_mark_message_read: () => ({ ...BRIDGE_READY }),
  client_delete_message: () => ({ ...BRIDGE_READY }),
  client_check_update: () => null,
  client_update_telemetry_status: () => ({ pending_recovery: false, restart_ready: false, launch_reconciled: true }),
};

// The preview's answer to a command; every command it does not know answers nothing.
export async function previewAnswer(name, args = {}) {
  const answer = ANSWERS[name];
  return answer ? answer(args) : null;
}

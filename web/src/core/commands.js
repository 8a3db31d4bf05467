// The command layer: every native command the page calls goes through `clientApi`, which passes
// exactly the argument object of each command. Without the native side (the page opened in a
// plain browser) the preview answers stand in. A native command's failure rejects as a
// `CommandFailure` with the command's error text and name.

import { invoke, isNativePresent } from '../event.js';
import { CommandFailure } from '../format/friendly.js';
import { previewAnswer } from './preview.js';
import { state } from './state.js';

// Whether commands go to the native side: it is present and the user is not in preview mode,
// which answers every command from the demo account and sends nothing real.
function nativeAnswers() {
  return isNativePresent() && !state.preview;
}

// The page shows the demo account: in preview mode, or opened without the native side.
export function showsDemo() {
  return !nativeAnswers();
}

function nativeCommand(name, args) {
  return invoke(name, args).catch((text) => {
    throw new CommandFailure(text, '', name);
  });
}

export function callCommand(name, args = {}) {
  if (nativeAnswers()) return nativeCommand(name, args);
  return previewAnswer(name, args);
}

const call = (name, args) => callCommand(name, args ?? {});

export const clientApi = Object.freeze({
  clientStatus: () => call('client_status'),
  clientLogin: (email, passphrase, rememberPassphrase) =>
    call('client_login', { email, passphrase, gatewayUrl: '', rememberPassphrase }),
  clientLoginRemembered: () => call('client_login_remembered'),
  clientRegister: (email, passphrase, rememberPassphrase, username, legalAcceptance, pin) =>
    call('client_register', {
      email,
      passphrase,
      gatewayUrl: '',
      rememberPassphrase,
      username,
      legalAcceptance,
      pin,
    }),
  clientRegistrationAvailability: (email, username) =>
    call('client_registration_availability', { email, username }),
  clientCheckAdmission: (passphrase) => call('client_check_admission', { passphrase }),
  clientLogout: (allDevices) => call('client_logout', { allDevices }),
  clientDeletionStatus: () => call('client_deletion_status'),
  clientDeleteAccount: (passphrase) => call('client_delete_account', { passphrase }),
  clientReopenAccount: () => call('client_reopen_account'),
  clientResetPassphraseWithPasscode: (email, passcode, newPassphrase, gatewayUrl) =>
    call('client_reset_passphrase_with_passcode', { email, passcode, newPassphrase, gatewayUrl }),
  clientChangePassphrase: (oldPassphrase, newPassphrase) =>
    call('client_change_passphrase', { oldPassphrase, newPassphrase }),
  clientSetPasscode: (passcode) => call('client_set_passcode', { passcode }),
  clientSetupPrimaryVault: (displayName, passcode) =>
    call('client_setup_primary_vault', {
      displayName,
      userVaultId: 'primary',
      passphrase: '',
      passcode,
    }),
  clientCreateVault: (displayName, userVaultId, passcode) =>
    call('client_create_vault', { displayName, userVaultId, passphrase: '', passcode }),
  clientRenameVault: (vaultId, displayName) => call('client_rename_vault', { vaultId, displayName }),
  clientResetVault: (vaultId, passphrase, proofKind) =>
    call('client_reset_vault', { vaultId, passphrase, proofKind }),
  clientDeleteVault: (vaultId, passcode, proofKind) =>
    call('client_delete_vault', { vaultId, passcode, proofKind }),
  clientRepairVaultForRouting: (vaultId, passphrase, passcode) =>
    call('client_repair_vault_for_routing', { vaultId, passphrase, passcode }),
  clientChangeVaultPassphrase: (vaultId, oldPassphrase, newPassphrase, passcode) =>
    call('client_change_vault_passphrase', { vaultId, oldPassphrase, newPassphrase, passcode }),
  clientSetOpenVaults: (vaultIds) => call('client_set_open_vaults', { vaultIds }),
  clientAssignAppVault: (appId, vaultId, passcode) =>
    call('client_assign_app_vault', { appId, vaultId, passcode }),
  clientSetAppPinned: (appId, pinned) => call('client_set_app_pinned', { appId, pinned }),
  clientRenameAppRoute: (appId, displayName) =>
    call('client_rename_app_route', { appId, displayName }),
  clientRemoveAppRoute: (appId) => call('client_remove_app_route', { appId }),
  clientBridgeStatus: () => call('client_bridge_status'),
  clientBridgeRestart: () => call('client_bridge_restart'),
  clientHeartbeat: (send) => call('client_heartbeat', { send }),
  // Without the native side there is no start-up entry: it reads as off, and a change is
  // answered with the value asked for.
  clientStartupEnabled: () =>
    nativeAnswers() ? nativeCommand('client_startup_enabled', {}) : Promise.resolve(false),
  clientSetStartup: (enabled) =>
    nativeAnswers() ? nativeCommand('client_set_startup', { enabled }) : Promise.resolve(enabled),
  clientMessages: () => call('client_messages'),
  clientMessagePopups: () => call('client_message_popups'),
  clientMarkMessageRead: (messageId) => call('client_mark_message_read', { messageId }),
  clientAcknowledgeMessage: (messageId) => call('client_acknowledge_message', { messageId }),
  clientDeleteMessage: (messageId) => call('client_delete_message', { messageId }),
  clientReportBug: (issueType, details, lastError) =>
    call('client_report_bug', { issueType, details, lastError }),
  clientOpenDataRequestEmail: () => call('client_open_data_request_email'),
  clientExportAccount: (passphrase) => call('client_export_account', { passphrase }),
  clientExportVault: (vaultId, passphrase) => call('client_export_vault', { vaultId, passphrase }),
  clientCheckUpdate: () => call('client_check_update'),
  clientDownloadUpdate: () => call('client_download_update'),
  clientRestartForUpdate: () => call('client_restart_for_update'),
  clientUpdateTelemetryStatus: () => call('client_update_telemetry_status'),
  clientRetryUpdateTelemetry: () => call('client_retry_update_telemetry'),
});

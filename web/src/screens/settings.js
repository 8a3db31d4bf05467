// The Settings view: the account, launch at login, security, the user's data, the connection and
// the About section. Every render reads the launch-at-login state back from the native side.

import { registerActions } from '../core/actions.js';
import { APP_VERSION } from '../core/build-info.js';
import { clientApi } from '../core/commands.js';
import { state } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { openPrivacy, openTerms } from '../dialogs/legal.js';
import { connectionDetail } from '../format/connection.js';
import { escapeHtml } from '../format/escape.js';
import { inContext } from '../format/friendly.js';
import { restartBridgeButton } from './restart-bridge.js';
import '../dialogs/bug-report.js';
import '../dialogs/change-password.js';
import '../dialogs/data-rights.js';
import '../dialogs/profile.js';
import '../dialogs/recovery-pin.js';
import '../dialogs/sign-out.js';

// The launch-at-login state last read back or set; the box is drawn with it, disabled, until the
// read of this render answers.
let startupEnabled = false;

function startupBox() {
  return document.getElementById('startup-enabled');
}

function showStartup(enabled) {
  startupEnabled = enabled;
  const box = startupBox();
  if (!box) return;
  box.checked = enabled;
  box.disabled = false;
}

async function readStartupState() {
  try {
    showStartup(Boolean(await clientApi.clientStartupEnabled()));
  } catch (error) {
    showToast(inContext('Startup preference unavailable: ', error), 'error');
  }
}

async function changeStartup(box) {
  const previous = startupEnabled;
  const wanted = box.checked;
  box.disabled = true;
  try {
    showStartup(Boolean(await clientApi.clientSetStartup(wanted)));
  } catch (error) {
    showStartup(previous);
    showToast(inContext('Startup preference could not be changed: ', error), 'error');
  }
}

function statusRow(label, ok, text) {
  return `
        <div class="settings-row">
          <span class="settings-row-label"><span class="status-dot ${ok ? 'live' : 'bad'}"></span>${escapeHtml(label)}</span>
          <span class="settings-row-value">${escapeHtml(text)}</span>
        </div>`;
}

function accountSection(status) {
  return `
    <section class="settings-block" aria-labelledby="settings-account">
      <div class="settings-kicker" id="settings-account">Account</div>
      <h2 class="settings-title">${escapeHtml(status.email || 'Unknown')}</h2>
      <div class="settings-row">
        <span class="settings-row-label">Device binding</span>
        <span class="settings-row-value mono">${escapeHtml(status.security_id || 'Not assigned')}</span>
      </div>
      <div class="settings-row">
        <span class="settings-row-label">Remember account</span>
        <span class="settings-row-value">${status.passphrase_saved ? 'Enabled on this device' : 'Off on this device'}</span>
      </div>
      <div class="settings-actions"><button type="button" class="btn" id="btn-signout">Sign out</button></div>
    </section>`;
}

function startupSection() {
  return `
    <section class="settings-block" aria-labelledby="settings-startup">
      <div class="settings-kicker" id="settings-startup">Startup</div>
      <label class="check-row">
        <input type="checkbox" id="startup-enabled"${startupEnabled ? ' checked' : ''} disabled>
        <span>Start Velmorix in the background when I sign in to this computer</span>
      </label>
      <p class="field-hint">Closing the window keeps connected AI apps available. Open Velmorix or quit it from the system tray.</p>
    </section>`;
}

function securitySection() {
  return `
    <section class="settings-block" aria-labelledby="settings-security">
      <div class="settings-kicker" id="settings-security">Security</div>
      <div class="settings-item">
        <div class="settings-item-head"><h3>Recovery PIN</h3><button type="button" class="btn btn-small" id="btn-set-recovery-pin">Set recovery PIN</button></div>
        <p class="field-hint">Your recovery PIN confirms vault deletion and lets you reset a forgotten account password. Keep it safe; it is never saved on this device.</p>
      </div>
      <div class="settings-item">
        <div class="settings-item-head"><h3>Password</h3><button type="button" class="btn btn-small" id="btn-change-passphrase">Change password</button></div>
        <p class="field-hint">This changes your account sign-in password only; your vaults keep working. Change a vault's own password from that vault's details.</p>
      </div>
    </section>`;
}

function dataSection() {
  return `
    <section class="settings-block" aria-labelledby="settings-data">
      <div class="settings-kicker" id="settings-data">Your data</div>
      <h2 class="settings-title">Export or delete</h2>
      <p class="muted">Your vaults are preserved. You control whether to export them or permanently delete them.</p>
      <div class="settings-actions">
        <button type="button" class="btn" id="btn-account-export">Export all data</button>
        <button type="button" class="btn btn-danger" id="btn-account-delete">Delete account and data</button>
      </div>
    </section>`;
}

function connectionSection(status) {
  const velmor = status.server_ok ? 'Connected' : connectionDetail(status, state.statusFailures);
  const local = state.bridgeReady ? 'Running' : state.bridgeError || 'Stopped';
  const installed = status.mcp_binary_ready ? 'Verified' : status.mcp_binary_error || 'Not verified';
  const retry = status.server_ok ? '' : '<button type="button" class="btn" id="btn-check-gateway">Retry</button>';
  return `
    <section class="settings-block" aria-labelledby="settings-connection">
      <div class="settings-kicker" id="settings-connection">Connection</div>
      <h2 class="settings-title">Diagnostics</h2>
      ${statusRow('Velmor connection', Boolean(status.server_ok), velmor)}
      ${statusRow('Local connection', state.bridgeReady, local)}
      ${statusRow('Installed bridge', Boolean(status.mcp_binary_ready), installed)}
      <div class="settings-actions">
        ${retry}
        ${restartBridgeButton('Restart connection')}
      </div>
    </section>`;
}

function aboutSection() {
  return `
    <section class="settings-block" aria-labelledby="settings-about">
      <div class="settings-kicker" id="settings-about">About</div>
      <h2 class="settings-title">Velmorix v${escapeHtml(APP_VERSION)}</h2>
      <div class="settings-actions">
        <button type="button" class="btn" id="btn-open-legal">Terms of Service and EULA</button>
        <button type="button" class="btn" id="btn-open-privacy">Privacy Policy</button>
        <button type="button" class="btn" id="btn-report-bug">Report bug</button>
      </div>
    </section>`;
}

export function renderSettingsView() {
  const status = state.status ?? {};
  // The answer comes after the markup is on the page.
  readStartupState();
  return `
    <section class="view-section settings-view">
      <div class="section-head"><h1>Settings</h1></div>
      <div class="settings-grid">
        ${accountSection(status)}
        ${startupSection()}
        ${securitySection()}
        ${dataSection()}
        ${connectionSection(status)}
        ${aboutSection()}
      </div>
    </section>`;
}

registerActions([
  { event: 'change', selector: '#startup-enabled', run: (box) => changeStartup(box) },
  { event: 'click', selector: '#btn-open-legal', run: () => openTerms({ accepting: false }) },
  { event: 'click', selector: '#btn-open-privacy', run: () => openPrivacy() },
]);

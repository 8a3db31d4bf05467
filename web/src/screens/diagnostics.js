// The Diagnostics view: the local bridge, the service connection and the device's cryptography.

import { DEFAULT_GATEWAY_URL } from '../core/build-constants.js';
import { state } from '../core/state.js';
import { escapeHtml } from '../format/escape.js';
import { restartBridgeButton } from './restart-bridge.js';

// How much of the device binding the view shows.
const BINDING_PREFIX_LENGTH = 14;

function row(label, value, valueClass = '') {
  return `<div class="diag-row"><span class="diag-label">${escapeHtml(label)}</span><span class="diag-value${valueClass ? ` ${valueClass}` : ''}">${escapeHtml(value)}</span></div>`;
}

export function deviceBindingShown(securityId) {
  return securityId ? `${String(securityId).slice(0, BINDING_PREFIX_LENGTH)}...` : 'Bound to device';
}

export function renderDiagnosticsView() {
  const status = state.status ?? {};
  const running = state.bridgeReady;
  return `
    <section class="view-section diagnostics-view">
      <div class="section-head">
        <h1>Diagnostics &amp; IPC Health</h1>
        <span class="section-spacer"></span>
        ${restartBridgeButton('Restart Bridge')}
      </div>
      <p class="muted">Real-time status of the local MCP bridge, cloud gateway connection, and cryptography engine.</p>
      <div class="diag-grid">
        <section class="dash-card diag-card">
          <div class="card-head"><h2>Local Bridge IPC</h2></div>
          ${row('Bridge Process:', running ? 'Running' : 'Stopped', running ? 'live' : 'bad')}
          ${row('Local Latency:', `${state.bridgeLatencyMs}ms`)}
          ${row('Binary Verified:', status.mcp_binary_ready ? 'Yes' : 'No')}
          <p class="diag-path mono" id="diag-binary-path">${escapeHtml(status.mcp_binary_path || 'Default installation')}</p>
        </section>
        <section class="dash-card diag-card">
          <div class="card-head"><h2>Cloud Sync &amp; Gateway</h2></div>
          ${row('Gateway Status:', status.server_ok ? 'Connected' : 'Disconnected', status.server_ok ? 'live' : 'bad')}
          <p class="diag-path mono" id="diag-gateway-url">${escapeHtml(status.gateway_url || DEFAULT_GATEWAY_URL)}</p>
        </section>
        <section class="dash-card diag-card">
          <div class="card-head"><h2>Security &amp; Crypto</h2></div>
          ${row('Cipher:', 'AES-256-GCM')}
          ${row('Passphrase Saved:', status.passphrase_saved ? 'Yes (Encrypted)' : 'No')}
          ${row('Device binding:', deviceBindingShown(status.security_id), 'mono')}
          <p class="muted diag-note">Key derivation: Argon2id with per-vault salt</p>
        </section>
      </div>
    </section>`;
}

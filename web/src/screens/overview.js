// The Overview: the table of connected AI clients with a vault drop-down per route, and the
// connection card.

import { addEscapeCloser, registerActions } from '../core/actions.js';
import { isRepairRequired } from '../core/backoff.js';
import { render } from '../core/render.js';
import { state, vaultList } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { clientApi } from '../core/commands.js';
import { routeIcon } from '../format/app-icons.js';
import { connectionSummary } from '../format/connection.js';
import { escapeHtml } from '../format/escape.js';
import { routeActivityText, routeName, routeState } from '../format/routes.js';
import { openFinishVaultSetup } from '../dialogs/vault-repair.js';
import { ICONS } from './icons.js';

export function nowSeconds() {
  return Date.now() / 1000;
}

const STATE_BADGES = {
  active: '<span class="badge ok"><span class="status-dot live"></span>Active</span>',
  // Seen five to ten minutes ago: the app is idle, not on its way in.
  connecting: '<span class="badge warn"><span class="status-dot warn"></span>Idle</span>',
  inactive: '<span class="badge"><span class="status-dot"></span>Inactive</span>',
};

function vaultMenu(route, vaults) {
  const appId = escapeHtml(route.app_id);
  const assigned = vaults.find((vault) => vault.id === route.assigned_vault_id);
  const open = state.openVaultMenuAppId === route.app_id;
  const items = vaults
    .map((vault) => {
      const checked = vault.id === route.assigned_vault_id;
      return `<button type="button" class="vault-dd-item${checked ? ' checked' : ''}" role="menuitemradio" aria-checked="${checked}" data-assign-app="${appId}" data-assign-vault="${escapeHtml(vault.id)}"><span class="vault-dd-check">${checked ? ICONS.check : ''}</span><span>${escapeHtml(vault.name)}</span></button>`;
    })
    .join('');
  return `
    <div class="vault-dd${open ? ' open' : ''}">
      <button type="button" class="vault-dd-trigger" data-vault-menu="${appId}" aria-haspopup="menu" aria-expanded="${open}"><span class="vault-dd-name">${escapeHtml(assigned ? assigned.name : 'Primary')}</span>${ICONS.caret}</button>
      ${open ? `<div class="vault-dd-menu" role="menu">${items}</div>` : ''}
    </div>`;
}

function clientRow(route, vaults, now) {
  const name = routeName(route);
  const activity = routeActivityText(route, now);
  const optionsLabel = `Options for ${route.display_name || route.client_name || ''}`;
  return `
    <tr>
      <td><div class="client-cell" title="${escapeHtml(name)}"><span class="app-icon">${routeIcon(route)}</span><span class="client-name">${escapeHtml(name)}</span></div></td>
      <td>${vaultMenu(route, vaults)}</td>
      <td>${activity === null ? '<span class="activity idle">Idle</span>' : `<span class="activity">${activity}</span>`}</td>
      <td>${STATE_BADGES[routeState(route, now)]}</td>
      <td><button type="button" class="icon-btn" data-route-options="${escapeHtml(route.app_id)}" title="${escapeHtml(optionsLabel)}" aria-label="${escapeHtml(optionsLabel)}">${ICONS.gear}</button></td>
    </tr>`;
}

const EMPTY_ROW = `
    <tr class="empty-row">
      <td colspan="5">
        <div class="empty-state">
          <strong>No AI clients connected yet</strong>
          <p>Connect Cursor, Claude Desktop, Windsurf, or another client to start routing memory.</p>
          <button type="button" class="btn btn-primary btn-small" data-nav="apps">Connect an app</button>
        </div>
      </td>
    </tr>`;

export function renderOverview() {
  const status = state.status ?? {};
  const routes = Array.isArray(status.app_routes) ? status.app_routes : [];
  const vaults = vaultList(status);
  const now = nowSeconds();
  const rows = routes.length > 0 ? routes.map((route) => clientRow(route, vaults, now)).join('') : EMPTY_ROW;
  return `
    <div class="overview-grid">
      <section class="dash-card clients-card">
        <div class="card-head">
          <h2>Connected AI Clients</h2>
          <button type="button" class="btn btn-primary btn-small" data-nav="apps">+ Connect Client</button>
        </div>
        <div class="table-wrap">
          <table class="client-table${routes.length === 0 ? ' empty' : ''}">
            <thead><tr><th>Client</th><th>Assigned Vault</th><th>Request Activity</th><th>Status</th><th>Actions</th></tr></thead>
            <tbody>${rows}</tbody>
          </table>
        </div>
      </section>
      <aside class="overview-side">
        <section class="dash-card">
          <h2>Connection</h2>
          <p class="connection-summary">${escapeHtml(connectionSummary(status, state.bridgeReady))}</p>
          <p class="muted">Your vaults are encrypted at rest and protected through your account.</p>
        </section>
      </aside>
    </div>`;
}

// Routes an application to a vault. A vault that needs its one-time repair first opens the
// dialog that finishes it; other failures put the selector back by rendering the old status.
export async function assignRouteVault(appId, vaultId, successText) {
  try {
    state.status = await clientApi.clientAssignAppVault(appId, vaultId, null);
    render();
    showToast(successText, 'success');
  } catch (error) {
    if (isRepairRequired(error)) {
      openFinishVaultSetup(appId, vaultId);
      return;
    }
    showToast(error, 'error');
    render();
  }
}

registerActions([
  {
    event: 'click',
    selector: '[data-vault-menu]',
    run: (element) => {
      const appId = element.dataset.vaultMenu;
      state.openVaultMenuAppId = state.openVaultMenuAppId === appId ? null : appId;
      render();
    },
  },
  {
    event: 'click',
    selector: '[data-assign-vault]',
    run: (element) => {
      state.openVaultMenuAppId = null;
      render();
      assignRouteVault(element.dataset.assignApp, element.dataset.assignVault, 'Vault assigned successfully');
    },
  },
]);

// Escape closes the open drop-down and gives the focus back to its trigger.
addEscapeCloser(() => {
  const appId = state.openVaultMenuAppId;
  if (appId === null) return false;
  state.openVaultMenuAppId = null;
  render();
  const trigger = [...document.querySelectorAll('[data-vault-menu]')].find((element) => element.dataset.vaultMenu === appId);
  trigger?.focus();
  return true;
});

// A click anywhere outside the open drop-down closes it. This runs after the page's delegated
// listeners (it sits on the window), so a click on a trigger or an item has been handled by then.
window.addEventListener('click', (event) => {
  if (state.openVaultMenuAppId === null) return;
  const target = event.target instanceof Element ? event.target : null;
  if (target?.closest('.vault-dd')) return;
  state.openVaultMenuAppId = null;
  render();
});

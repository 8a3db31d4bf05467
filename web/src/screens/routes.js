// App routes: the grouped route list of the Connected Apps view with its pin buttons and vault
// selectors, and the options, rename and remove dialogs (also opened from the Overview).

import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { closeModal, openModal } from '../core/dialogs.js';
import { render } from '../core/render.js';
import { openVaultIds, state, vaultLabel, vaultList } from '../core/state.js';
import { showToast } from '../core/toasts.js';
import { routeIcon } from '../format/app-icons.js';
import { escapeHtml } from '../format/escape.js';
import { groupRoutes, requestsText, routeIdleText, routeListName, routeName } from '../format/routes.js';
import { closeButton, dialogMarkup, enterPresses, fieldMarkup, withBusyButton } from '../dialogs/modal-markup.js';
import { ICONS } from './icons.js';
import { assignRouteVault, nowSeconds } from './overview.js';

// Apps whose pin change is on its way: their pin buttons stay disabled, also across renders.
const pinsInFlight = new Set();

function routes() {
  return Array.isArray(state.status?.app_routes) ? state.status.app_routes : [];
}

function findRoute(appId) {
  return routes().find((route) => route.app_id === appId) ?? null;
}

function routeSelect(route, name, openIds) {
  const assignedIsOpen = openIds.includes(route.assigned_vault_id);
  const options = openIds
    .map((id) => `<option value="${escapeHtml(id)}"${id === route.assigned_vault_id ? ' selected' : ''}>${escapeHtml(vaultLabel(id))}</option>`)
    .join('');
  // A route on a closed (or no) vault shows that instead of seeming to use the first open one.
  const none = assignedIsOpen ? '' : '<option value="" selected disabled>No vault selected</option>';
  return `<select class="input route-select" data-app-id="${escapeHtml(route.app_id)}" aria-label="${escapeHtml(`Vault for ${name}`)}"${openIds.length === 0 ? ' disabled' : ''}>${none}${options}</select>`;
}

function routeRow(route, openIds, now) {
  const name = routeListName(route);
  const known = vaultList().some((vault) => vault.id === route.assigned_vault_id);
  const uses = route.assigned_vault_id && known ? `Uses ${vaultLabel(route.assigned_vault_id)}` : 'No vault selected';
  const lastUsed = route.last_method ? `, last used ${route.last_method}` : '';
  const meta = `${requestsText(Number(route.request_count) || 0)}${lastUsed}, idle ${routeIdleText(route, now)}`;
  const appId = escapeHtml(route.app_id);
  const busy = pinsInFlight.has(route.app_id) ? ' disabled' : '';
  const pin = route.pinned
    ? `<button type="button" class="btn btn-small btn-ghost pinned" data-route-pin="${appId}" data-pinned="true" title="Unpin to hide when idle"${busy}>Pinned</button>`
    : `<button type="button" class="btn btn-small btn-ghost" data-route-pin="${appId}" data-pinned="false" title="Pin to keep visible"${busy}>Pin</button>`;
  return `
    <div class="route-row">
      <span class="app-icon">${routeIcon(route)}</span>
      <div class="route-main">
        <div class="route-name">${escapeHtml(name)}</div>
        <div class="route-vault">${escapeHtml(uses)}</div>
        <div class="route-meta">${escapeHtml(meta)}</div>
      </div>
      <div class="route-actions">
        ${pin}
        <button type="button" class="btn btn-small" data-route-options="${appId}">Options</button>
        ${routeSelect(route, name, openIds)}
      </div>
    </div>`;
}

export function renderRouteList() {
  const now = nowSeconds();
  const groups = groupRoutes(routes(), now);
  if (groups.length === 0) {
    return '<p class="empty-note">Connected AI apps appear here after they use Velmor. Apps idle for more than 5 minutes are hidden to reduce clutter. Pin an app to keep it visible.</p>';
  }
  const openIds = openVaultIds();
  return `<div class="route-list">${groups
    .map(({ name, routes: members }) => {
      const expanded = state.expandedRouteGroups.has(name);
      return `
        <div class="route-group${expanded ? ' expanded' : ''}">
          <button type="button" class="route-group-head" data-route-group="${escapeHtml(name)}" aria-expanded="${expanded}">
            <span class="route-chevron">${ICONS.chevron}</span><span class="route-group-name">${escapeHtml(name)}</span><span class="chip">${members.length}</span>
          </button>
          <div class="route-group-rows"${expanded ? '' : ' hidden'}>${members.map((route) => routeRow(route, openIds, now)).join('')}</div>
        </div>`;
    })
    .join('')}</div>`;
}

function vaultNameOf(id) {
  return vaultList().find((vault) => vault.id === id)?.name ?? null;
}

function openRouteOptions(appId) {
  const route = findRoute(appId);
  if (!route) return;
  const now = nowSeconds();
  const rows = [
    ['Client', route.client_name || route.app_id],
    ['Assigned vault', vaultNameOf(route.assigned_vault_id) ?? 'None'],
    ['Requests', String(Number(route.request_count) || 0)],
    ['Idle', routeIdleText(route, now)],
  ];
  const id = escapeHtml(appId);
  openModal(
    dialogMarkup({
      title: routeName(route),
      subtitle: 'Connected app',
      body: `
        <dl class="detail-rows">${rows.map(([label, value]) => `<div class="detail-row"><dt>${label}</dt><dd>${escapeHtml(value)}</dd></div>`).join('')}</dl>
        <div class="dialog-actions">
          <button type="button" class="btn" data-route-rename="${id}">Rename</button>
          <button type="button" class="btn btn-danger" data-route-remove="${id}">Remove connection</button>
        </div>`,
      footer: closeButton('Close'),
    }),
  );
}

function openRenameRoute(appId) {
  const route = findRoute(appId);
  if (!route) return;
  const name = routeName(route);
  openModal(
    dialogMarkup({
      title: 'Rename connection',
      subtitle: name,
      body: fieldMarkup({ id: 'route-rename-input', label: 'Display name', value: name, maxLength: 80 }),
      footer: `${closeButton()}<button type="button" class="btn btn-primary" id="btn-route-rename-submit" data-app-id="${escapeHtml(appId)}">Save</button>`,
    }),
  );
}

function openRemoveRoute(appId) {
  const route = findRoute(appId);
  if (!route) return;
  const name = route.display_name || route.client_name || '';
  openModal(
    dialogMarkup({
      title: 'Remove connection?',
      subtitle: name || 'this connection',
      body: `<p>${escapeHtml(`This forgets "${name || 'this connection'}" on this device. It will only come back if the app connects again.`)}</p>`,
      footer: `${closeButton()}<button type="button" class="btn btn-danger solid" id="btn-route-remove-confirm" data-app-id="${escapeHtml(appId)}">Remove</button>`,
    }),
  );
}

async function renameRoute(button) {
  const name = document.getElementById('route-rename-input')?.value.trim() ?? '';
  if (!name) {
    showToast("Display name can't be empty.", 'error');
    return;
  }
  try {
    const status = await withBusyButton(button, 'Saving...', () => clientApi.clientRenameAppRoute(button.dataset.appId, name));
    state.status = status;
    closeModal();
    render();
    showToast('Connection renamed', 'success');
  } catch (error) {
    showToast(error, 'error');
  }
}

async function removeRoute(button) {
  try {
    const status = await withBusyButton(button, 'Removing...', () => clientApi.clientRemoveAppRoute(button.dataset.appId));
    state.status = status;
    closeModal();
    render();
    showToast('Connection removed', 'success');
  } catch (error) {
    showToast(error, 'error');
  }
}

async function togglePin(button) {
  const appId = button.dataset.routePin;
  if (pinsInFlight.has(appId)) return;
  const pinned = button.dataset.pinned !== 'true';
  pinsInFlight.add(appId);
  button.disabled = true;
  try {
    state.status = await clientApi.clientSetAppPinned(appId, pinned);
    showToast(pinned ? 'App pinned' : 'App unpinned', 'success');
  } catch (error) {
    showToast(error, 'error');
  } finally {
    pinsInFlight.delete(appId);
    render();
  }
}

registerActions([
  {
    event: 'click',
    selector: '[data-route-group]',
    run: (element) => {
      const name = element.dataset.routeGroup;
      if (state.expandedRouteGroups.has(name)) state.expandedRouteGroups.delete(name);
      else state.expandedRouteGroups.add(name);
      render();
    },
  },
  { event: 'click', selector: '[data-route-pin]', run: (element) => togglePin(element) },
  { event: 'click', selector: '[data-route-options]', run: (element) => openRouteOptions(element.dataset.routeOptions) },
  { event: 'click', selector: '[data-route-rename]', run: (element) => openRenameRoute(element.dataset.routeRename) },
  { event: 'click', selector: '[data-route-remove]', run: (element) => openRemoveRoute(element.dataset.routeRemove) },
  { event: 'click', selector: '#btn-route-rename-submit', run: (element) => renameRoute(element) },
  enterPresses('#route-rename-input', 'btn-route-rename-submit'),
  { event: 'click', selector: '#btn-route-remove-confirm', run: (element) => removeRoute(element) },
  {
    event: 'change',
    selector: '.route-select',
    run: (element) => {
      if (element.value) assignRouteVault(element.dataset.appId, element.value, 'App vault updated');
    },
  },
]);

// The Connected Apps view: the tiles of the nine assistant applications with the two setup steps
// of the selected one, the connected app routes, and the local connection with its restart.

import { registerActions } from '../core/actions.js';
import { showsDemo } from '../core/commands.js';
import { render } from '../core/render.js';
import { openVaultIds, state } from '../core/state.js';
import { copyText, showToast } from '../core/toasts.js';
import { APP_ICONS, appIconKey } from '../format/app-icons.js';
import {
  CONNECTED_APPS,
  DEMO_SETUP_TEXT,
  configEntry,
  configFileShown,
  connectedApp,
  setupBlockedText,
  setupMessage,
} from '../format/connected-apps.js';
import { escapeHtml } from '../format/escape.js';
import { PageFailure } from '../format/friendly.js';
import { restartBridgeButton } from './restart-bridge.js';
import { renderRouteList } from './routes.js';

const CODEX_HINT =
  'For Codex desktop, CLI or IDE. This local connection does not connect ordinary ChatGPT browser chats.';

function selectedApp() {
  return connectedApp(state.selectedAppId);
}

// The route an application connects through: the one whose id is the application's route id.
function appRoute(app, status = state.status) {
  const routeId = status?.mcp_route_ids?.[app.id];
  if (typeof routeId !== 'string' || routeId === '') return null;
  const routes = Array.isArray(status?.app_routes) ? status.app_routes : [];
  return routes.find((route) => route.app_id === routeId) ?? null;
}

function requestCount(route) {
  return Number(route?.request_count) || 0;
}

// Connected once the route has served a request since the setup message was copied.
function isConnectedSinceCopy(app) {
  if (!state.requestCountAtCopy.has(app.id)) return false;
  const route = appRoute(app);
  return route !== null && requestCount(route) > state.requestCountAtCopy.get(app.id);
}

function tileMarkup(app, selectedId) {
  const selected = app.id === selectedId;
  return `
    <button type="button" class="app-tile${selected ? ' selected' : ''}" role="option" aria-selected="${selected}" data-app-tile="${app.id}">
      <span class="app-icon">${APP_ICONS[appIconKey(app.name)]}</span>
      <span class="app-tile-name">${escapeHtml(app.name)}</span>
    </button>`;
}

// Every render rebuilds the view; a section the user opened for this application stays open.
function openAttribute(id, app) {
  const shown = document.getElementById(id);
  return shown?.open && shown.dataset.app === app.id ? ' open' : '';
}

function manualSetupMarkup(app, entry) {
  return `
    <details class="setup-collapse" id="setup-manual" data-app="${app.id}"${openAttribute('setup-manual', app)}>
      <summary>${escapeHtml(`Manual setup for ${app.name}`)}</summary>
      <ol class="setup-steps">
        <li>Open <code>${escapeHtml(configFileShown(app, state.status))}</code>.</li>
        <li>Merge the Velmor entry below into your existing configuration. Keep your other entries.</li>
        <li>${escapeHtml(app.activation)}</li>
      </ol>
      <pre class="code-block" id="setup-config-entry">${escapeHtml(entry)}</pre>
    </details>`;
}

function stepOneBody(app, message) {
  // The demo's adapter path and route ids are made up: nothing of them is offered for pasting.
  if (showsDemo()) return `<p class="note" id="setup-demo-note">${escapeHtml(DEMO_SETUP_TEXT)}</p>`;
  if (!message.ok) return `<div class="alert" role="alert">${escapeHtml(setupBlockedText(message.error))}</div>`;
  if (!state.bridgeReady) {
    const text = state.bridgeError || 'The local connection is still starting. Try again in a moment.';
    return `<div class="alert" role="alert">${escapeHtml(text)}</div>`;
  }
  const entry = configEntry(app, state.status);
  return `
    <div class="setup-actions">
      <button type="button" class="btn btn-primary" id="btn-copy-one-paste-setup">Copy setup message</button>
    </div>
    ${app.id === 'codex' ? `<p class="setup-hint">${escapeHtml(CODEX_HINT)}</p>` : ''}
    ${entry.ok ? manualSetupMarkup(app, entry.value) : ''}
    <details class="setup-collapse" id="setup-preview" data-app="${app.id}"${openAttribute('setup-preview', app)}>
      <summary>Preview setup message</summary>
      <pre class="code-block" id="setup-message-preview">${escapeHtml(message.value)}</pre>
    </details>`;
}

function waitingLine(app) {
  if (isConnectedSinceCopy(app)) {
    return `<p class="setup-waiting connected"><span class="status-dot live"></span><span>${escapeHtml(`${app.name} connected. Pick its vault below if you want it somewhere else.`)}</span></p>`;
  }
  return `<p class="setup-waiting"><span class="status-dot pulse"></span><span>${escapeHtml(`After the restart, ${app.name} appears here the first time it uses Velmor.`)}</span></p>`;
}

function connectSection() {
  const app = selectedApp();
  const message = setupMessage(app, state.status);
  const stepOneDone = message.ok && state.bridgeReady && !showsDemo();
  return `
    <section class="dash-card apps-connect">
      <div class="card-head"><h2>Connect a new app</h2></div>
      <p class="muted">Pick an app, copy one setup message, and paste it into that LLM. Restart that app once, then Velmor stays connected unless you sign out.</p>
      <div class="app-tiles" role="listbox" aria-label="Supported AI apps">
        ${CONNECTED_APPS.map((entry) => tileMarkup(entry, app.id)).join('')}
      </div>
      <div class="setup-step${stepOneDone ? ' done' : ''}" id="setup-step-1">
        <div class="setup-step-head"><span class="setup-step-number">1</span><h3>${escapeHtml(`Paste one setup message into ${app.name}`)}</h3></div>
        <p class="setup-step-text">${escapeHtml(`Copy the setup message into ${app.name}. If it can edit your configuration, it will guide you through connecting. Otherwise, follow the short steps below.`)}</p>
        ${stepOneBody(app, message)}
      </div>
      <div class="setup-step" id="setup-step-2">
        <div class="setup-step-head"><span class="setup-step-number">2</span><h3>${escapeHtml(`Restart ${app.name} once`)}</h3></div>
        <p class="setup-step-text">After the restart, send <strong>Velmor is ready</strong> in that app. The LLM will call Velmor wake and finish the check.</p>
        ${waitingLine(app)}
      </div>
    </section>`;
}

function routesSection() {
  const max = Number(state.status?.max_open_vaults) || 0;
  return `
    <section class="dash-card">
      <div class="card-head">
        <h2>Connected apps</h2>
        <span class="chip">${openVaultIds().length}/${max} vaults open</span>
      </div>
      <p class="muted">Change an app's vault while it is idle. New memory calls use the selected vault.</p>
      ${renderRouteList()}
    </section>`;
}

function localConnectionSection() {
  const ready = state.bridgeReady;
  const chip = ready
    ? '<span class="chip ok" id="bridge-chip"><span class="status-dot live"></span>Running</span>'
    : '<span class="chip" id="bridge-chip"><span class="status-dot bad"></span>Stopped</span>';
  const line = ready
    ? 'Running. AI apps on this device can reach Velmor.'
    : state.bridgeError || 'Stopped. AI apps cannot reach Velmor right now.';
  return `
    <section class="dash-card apps-local">
      <div class="card-head"><h2>Local connection</h2>${chip}</div>
      <p class="muted" id="bridge-line">${escapeHtml(line)}</p>
      <div class="setup-actions">
        ${restartBridgeButton('Restart connection')}
      </div>
    </section>`;
}

export function renderAppsView() {
  return `
    <section class="view-section apps-view">
      <div class="section-head"><h1>Connected Apps</h1></div>
      ${connectSection()}
      ${routesSection()}
      ${localConnectionSection()}
    </section>`;
}

async function copySetupMessage() {
  if (showsDemo()) {
    showToast(DEMO_SETUP_TEXT, 'info');
    return;
  }
  if (!state.bridgeReady) {
    showToast(new PageFailure(state.bridgeError || 'The local connection is not ready yet. Try again in a moment.'), 'error');
    return;
  }
  const app = selectedApp();
  const message = setupMessage(app, state.status);
  if (!message.ok) {
    showToast(new PageFailure(message.error), 'error');
    return;
  }
  await copyText(message.value, 'Setup message');
  state.requestCountAtCopy.set(app.id, requestCount(appRoute(app)));
  render();
}

registerActions([
  {
    event: 'click',
    selector: '[data-app-tile]',
    run: (element) => {
      state.selectedAppId = element.dataset.appTile;
      render();
    },
  },
  { event: 'click', selector: '#btn-copy-one-paste-setup', run: () => copySetupMessage() },
]);

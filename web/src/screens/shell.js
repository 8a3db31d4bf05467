// The frame of the signed-in page: the title bar with the window buttons, the rail, the status
// strip, the banner slot, the view area and the inbox drawer. The frame is built once; every
// render updates the strip's texts in place and redraws the current view into the view area.

import { registerActions } from '../core/actions.js';
import { APP_VERSION, LOGO_128 } from '../core/build-info.js';
import { closeModal } from '../core/dialogs.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { leavePreview, refreshStatus } from '../core/timers.js';
import { showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';
import { CommandFailure, PageFailure, inContext } from '../format/friendly.js';
import { openSignIn } from '../dialogs/signin.js';
import { appWindow } from '../window.js';
import { ICONS } from './icons.js';
import { renderAppsView } from './apps.js';
import { renderDiagnosticsView } from './diagnostics.js';
import { renderDrawer, syncInboxMarks } from './inbox.js';
import { renderOverview } from './overview.js';
import { renderSettingsView } from './settings.js';
import { renderBanners } from './update-banner.js';
import { renderVaultsView } from './vaults.js';
import '../dialogs/service-popup.js';

// How long the cloud-sync icon keeps turning after its refresh ended.
const SYNC_SPIN_TAIL_MS = 500;

// The title bar of every screen (splash, gate, first vault, queue and the shell): the window's
// drag region with the three window buttons.
export function titleBarMarkup() {
  return `
    <header class="titlebar" data-drag-region>
      <img class="titlebar-logo" src="${escapeHtml(LOGO_128)}" alt="" width="16" height="16" draggable="false">
      <span class="titlebar-title">Velmorix</span>
      <span class="titlebar-version">v${escapeHtml(APP_VERSION)}</span>
      <span class="titlebar-spacer"></span>
      <button type="button" class="win-btn" id="btn-win-min" title="Minimize" aria-label="Minimize">${ICONS.minimize}</button>
      <button type="button" class="win-btn" id="btn-win-max" title="Maximize" aria-label="Maximize">${ICONS.maximize}</button>
      <button type="button" class="win-btn win-close" id="btn-win-close" title="Close" aria-label="Close">${ICONS.close}</button>
    </header>`;
}

const NAV_ITEMS = [
  { nav: 'overview', label: 'Overview', icon: ICONS.overview },
  { nav: 'vaults', label: 'Vaults', icon: ICONS.vaults },
  { nav: 'apps', label: 'Connected Apps', icon: ICONS.apps },
  { nav: 'diagnostics', label: 'Diagnostics', icon: ICONS.diagnostics },
];

// The rail's items carry no tooltip: the label is in view beside the icon, and on the narrow rail
// it shows beside the item on hover and focus (the style sheet's part).
function navButton({ nav, label, icon }) {
  return `<li><button type="button" class="rail-item" data-nav="${nav}">${icon}<span class="rail-label">${label}</span></button></li>`;
}

function shellMarkup() {
  return `
    <div class="shell app-shell">
      ${titleBarMarkup()}
      <div class="shell-body">
        <nav class="rail">
          <div class="rail-brand">
            <img class="rail-logo" src="${escapeHtml(LOGO_128)}" alt="" width="26" height="26" draggable="false">
            <div class="rail-brand-text">
              <span class="rail-wordmark">Velmorix</span>
              <span class="rail-version">v${escapeHtml(APP_VERSION)}</span>
            </div>
          </div>
          <ul class="rail-nav" aria-label="Velmor navigation">
            ${NAV_ITEMS.map(navButton).join('')}
            <li><button type="button" class="rail-item" id="btn-open-messages" aria-label="Open inbox" aria-expanded="false" aria-controls="drawer">${ICONS.inbox}<span class="rail-label">Inbox</span></button></li>
            ${navButton({ nav: 'settings', label: 'Settings', icon: ICONS.settings })}
          </ul>
          <div class="rail-account">
            <div class="rail-caption">Account</div>
            <button type="button" class="rail-item" id="btn-open-profile">${ICONS.profile}<span class="rail-label">Profile</span></button>
            <button type="button" class="rail-item" id="btn-nav-signout">${ICONS.signout}<span class="rail-label">Sign Out</span></button>
          </div>
        </nav>
        <main class="stage">
          <div class="status-strip">
            <span class="strip-item"><span class="status-dot" id="strip-bridge-dot"></span><span id="strip-bridge-text"></span></span>
            <span class="strip-item mono" id="strip-latency"></span>
            <span class="strip-spacer"></span>
            <span class="strip-item strip-preview" id="strip-preview" hidden>Preview mode<button type="button" class="btn btn-small" id="btn-preview-signin">Sign in</button></span>
            <button type="button" class="strip-sync" id="btn-cloud-sync" title="Click to refresh connection">${ICONS.sync}<span id="strip-sync-text"></span></button>
          </div>
          <div id="banner-slot" class="banner-slot"></div>
          <div id="view" class="view"></div>
        </main>
      </div>
      <aside id="drawer" class="drawer" aria-label="Inbox"></aside>
    </div>`;
}

function currentView() {
  return state.view === 'home' ? 'overview' : state.view;
}

function viewMarkup(view) {
  switch (view) {
    case 'overview':
      return renderOverview();
    case 'vaults':
      return renderVaultsView();
    case 'apps':
      return renderAppsView();
    case 'diagnostics':
      return renderDiagnosticsView();
    case 'settings':
      return renderSettingsView();
    default:
      return renderOverview();
  }
}

function setText(id, text) {
  const element = document.getElementById(id);
  if (element) element.textContent = text;
}

function updateStatusStrip() {
  const dot = document.getElementById('strip-bridge-dot');
  if (dot) dot.className = `status-dot ${state.bridgeReady ? 'live' : 'bad'}`;
  setText('strip-bridge-text', state.bridgeReady ? 'Local Bridge Active' : 'Local Bridge Stopped');
  setText('strip-latency', `Latency ${state.bridgeLatencyMs}ms`);
  setText('strip-sync-text', state.status?.server_ok ? 'Cloud Sync Connected' : 'Cloud Sync Disconnected');
  const preview = document.getElementById('strip-preview');
  if (preview) preview.hidden = !state.preview;
}

// The strip's way out of preview mode: back to the real gate, with the sign-in dialog open when
// the service can be reached.
async function signInFromPreview(button) {
  button.disabled = true;
  await leavePreview();
  if (!state.status?.logged_in && state.status?.server_ok) openSignIn('login');
}

function updateNav(view) {
  for (const item of document.querySelectorAll('.rail [data-nav]')) {
    const active = item.dataset.nav === view;
    item.classList.toggle('active', active);
    if (active) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  }
  syncInboxMarks();
}

let renderedView = null;

export function renderShell() {
  const app = document.getElementById('app');
  if (!app) return;
  if (!app.querySelector(':scope > .shell')) {
    app.innerHTML = shellMarkup();
    renderedView = null;
  }
  const view = currentView();
  updateNav(view);
  updateStatusStrip();
  const area = document.getElementById('view');
  // A view fades in when it is new; redraws of the same view stay still.
  const entering = view !== renderedView;
  renderedView = view;
  area.innerHTML = `<div class="view-page${entering ? ' view-enter' : ''}">${viewMarkup(view)}</div>`;
  if (entering) area.scrollTop = 0;
  renderDrawer();
  renderBanners();
}

// The screen as the render registers it: it draws into its own frame, which stays across renders.
export const shellScreen = { draw: renderShell };

function ignoreFailure() {}

async function syncNow(button) {
  if (button.classList.contains('spinning')) return;
  button.classList.add('spinning');
  try {
    await refreshStatus();
    // The refresh keeps a signed-in status in place when it fails and marks it unreachable; one
    // that ended the session says so itself.
    if (!state.status?.logged_in) return;
    if (state.status.server_ok) showToast('Cloud sync updated', 'success');
    else if (state.status.server_error) showToast(new CommandFailure(state.status.server_error, 'Cloud sync failed: '), 'error');
    else showToast(new PageFailure('Cloud sync failed: the service did not answer'), 'error');
  } catch (error) {
    showToast(inContext('Cloud sync failed: ', error), 'error');
  } finally {
    setTimeout(() => button.classList.remove('spinning'), SYNC_SPIN_TAIL_MS);
  }
}

registerActions([
  { event: 'click', selector: '#btn-win-min', run: () => appWindow.minimize().catch(ignoreFailure) },
  { event: 'click', selector: '#btn-win-max', run: () => appWindow.toggleMaximize().catch(ignoreFailure) },
  { event: 'click', selector: '#btn-win-close', run: () => appWindow.close().catch(ignoreFailure) },
  {
    event: 'click',
    selector: '[data-nav]',
    run: (element) => {
      state.view = element.dataset.nav;
      if (state.openModal) closeModal();
      render();
    },
  },
  { event: 'click', selector: '#btn-cloud-sync', run: (element) => syncNow(element) },
  { event: 'click', selector: '#btn-preview-signin', run: (button) => signInFromPreview(button) },
]);

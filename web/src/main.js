// The Velmorix page. This first version shows the window's own title bar and the product's
// version, and reads the account status once, so that the native channel is exercised end to end.

import { invoke, isNativePresent, listen } from './event.js';
import { appWindow, installDragRegion } from './window.js';

const APP_VERSION = '__VELMOR_VERSION__';
const LOGO_128 = new URL('__VELMOR_LOGO_128__', import.meta.url).href;

function escapeHtml(text) {
  return String(text)
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;');
}

function ignoreFailure() {}

function renderShell(root) {
  root.innerHTML = `
    <header class="titlebar" data-drag-region>
      <img class="titlebar-logo" src="${escapeHtml(LOGO_128)}" alt="" width="20" height="20">
      <span class="titlebar-title">Velmorix</span>
      <span class="titlebar-spacer"></span>
      <button type="button" class="titlebar-button" id="btn-window-minimize" aria-label="Minimize">&#x2013;</button>
      <button type="button" class="titlebar-button" id="btn-window-maximize" aria-label="Maximize">&#x25A1;</button>
      <button type="button" class="titlebar-button titlebar-close" id="btn-window-close" aria-label="Close">&#x2715;</button>
    </header>
    <main class="splash">
      <h1>Velmorix</h1>
      <p class="version">v${escapeHtml(APP_VERSION)}</p>
      <p class="status-line" id="status-line">${isNativePresent() ? 'Loading…' : 'Preview'}</p>
    </main>`;
}

function setStatusLine(text) {
  const line = document.getElementById('status-line');
  if (line) line.textContent = text;
}

async function refreshStatus() {
  if (!isNativePresent()) return;
  try {
    const status = await invoke('client_status', {});
    setStatusLine(status && status.logged_in ? `Signed in as ${status.email}` : 'Signed out');
  } catch (error) {
    setStatusLine(String(error));
  }
}

function installWindowButtons() {
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    if (target.closest('#btn-window-minimize')) appWindow.minimize().catch(ignoreFailure);
    else if (target.closest('#btn-window-maximize')) appWindow.toggleMaximize().catch(ignoreFailure);
    else if (target.closest('#btn-window-close')) appWindow.close().catch(ignoreFailure);
  });
}

function start() {
  const root = document.getElementById('app');
  if (!root) return;
  renderShell(root);
  installDragRegion(document);
  installWindowButtons();
  listen('bridge:started', () => refreshStatus());
  refreshStatus();
}

start();

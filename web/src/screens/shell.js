// Placeholder of the main shell until its screens land: the title bar and an empty view area.

import { appWindow } from '../window.js';
import { registerActions } from '../core/actions.js';
import { APP_VERSION, LOGO_128 } from '../core/build-info.js';
import { escapeHtml } from '../format/escape.js';

export function titleBarMarkup() {
  return `<header class="titlebar" data-drag-region>
      <img class="titlebar-logo" src="${escapeHtml(LOGO_128)}" alt="" width="16" height="16" draggable="false">
      <span class="titlebar-title">Velmorix</span>
      <span class="titlebar-version">v${escapeHtml(APP_VERSION)}</span>
      <span class="titlebar-spacer"></span>
      <button type="button" class="titlebar-button" id="btn-win-min" aria-label="Minimize">&#x2013;</button>
      <button type="button" class="titlebar-button" id="btn-win-max" aria-label="Maximize">&#x25A1;</button>
      <button type="button" class="titlebar-button titlebar-close" id="btn-win-close" aria-label="Close">&#x2715;</button>
    </header>`;
}

export function renderShell() {
  const root = document.getElementById('app');
  if (!root.querySelector('.app-shell')) {
    root.innerHTML = `${titleBarMarkup()}<div class="app-shell"><main class="view" id="view"></main></div>`;
  }
}

function ignoreFailure() {}

registerActions([
  { event: 'click', selector: '#btn-win-min', run: () => appWindow.minimize().catch(ignoreFailure) },
  { event: 'click', selector: '#btn-win-max', run: () => appWindow.toggleMaximize().catch(ignoreFailure) },
  { event: 'click', selector: '#btn-win-close', run: () => appWindow.close().catch(ignoreFailure) },
]);

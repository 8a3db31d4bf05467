// The splash: shown until the first status arrives.

import { LOGO_512 } from '../core/build-info.js';
import { escapeHtml } from '../format/escape.js';
import { titleBarMarkup } from './shell.js';

export function splashMarkup() {
  return `${titleBarMarkup()}
    <div class="splash">
      <div class="splash-halo" aria-hidden="true"></div>
      <img class="splash-logo" src="${escapeHtml(LOGO_512)}" alt="" draggable="false">
      <div class="splash-wordmark">VELMOR</div>
      <div class="splash-tagline">Private memory for your AI apps</div>
      <div class="splash-status"><span class="spinner" aria-hidden="true"></span><span>Verifying the Velmor connection…</span></div>
    </div>`;
}

export function showSplash() {
  const root = document.getElementById('app');
  if (!root) return;
  root.dataset.screen = 'splash';
  root.innerHTML = splashMarkup();
}

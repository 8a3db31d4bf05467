// The buttons that restart the local connection (Connected Apps, Settings, Diagnostics): one
// restart at a time, its buttons disabled while it runs, also across the renders meanwhile.

import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { applyBridgeReply, bridgeFailed } from '../core/timers.js';
import { showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';
import { PageFailure } from '../format/friendly.js';

const BUSY_LABEL = 'Restarting...';
let restarting = false;

export function restartBridgeButton(label) {
  return `<button type="button" class="btn" id="btn-restart-bridge"${restarting ? ' disabled' : ''}>${escapeHtml(restarting ? BUSY_LABEL : label)}</button>`;
}

async function restartConnection() {
  if (restarting) return;
  restarting = true;
  for (const button of document.querySelectorAll('#btn-restart-bridge')) {
    button.disabled = true;
    button.textContent = BUSY_LABEL;
  }
  try {
    applyBridgeReply(await clientApi.clientBridgeRestart());
    if (state.bridgeReady) showToast('Connection ready', 'success');
    else showToast(new PageFailure(state.bridgeError), 'error');
  } catch (error) {
    bridgeFailed(error);
    showToast(error, 'error');
  } finally {
    restarting = false;
  }
  render();
}

registerActions([{ event: 'click', selector: '#btn-restart-bridge', run: () => restartConnection() }]);

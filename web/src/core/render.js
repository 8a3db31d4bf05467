// The screen choice: everything on the page is rebuilt from the state.

import { renderFirstVault } from '../screens/first-vault.js';
import { renderGate } from '../screens/gate.js';
import { renderQueue, startAdmissionPoll, stopAdmissionPoll } from '../screens/queue.js';
import { renderShell } from '../screens/shell.js';
import { closeModal } from './dialogs.js';
import { state } from './state.js';
import { keepCheckingConnection } from './timers.js';

function appRoot() {
  return document.getElementById('app');
}

// The gate, first-vault and queue screens replace the whole page. Coming from another screen,
// the gate and the first-vault screen also close the inbox drawer and any dialog; a repeated
// render of the same screen (a background refresh) leaves open the dialog the user is typing in.
function replaceWithScreen(name, markup, { closeOverlays }) {
  const root = appRoot();
  if (closeOverlays && root.dataset.screen !== name) {
    if (state.openModal) closeModal();
    state.inboxOpen = false;
  }
  root.dataset.screen = name;
  root.innerHTML = markup;
}

export function render() {
  const status = state.status;
  if (!status || !appRoot()) return;
  if (status.logged_in && !state.preview) state.sessionEnded = false;
  if (!status.logged_in) {
    stopAdmissionPoll();
    replaceWithScreen('gate', renderGate(), { closeOverlays: true });
    keepCheckingConnection();
    return;
  }
  if (status.primary_vault_setup_required) {
    stopAdmissionPoll();
    replaceWithScreen('first-vault', renderFirstVault(), { closeOverlays: true });
    return;
  }
  if (status.queued) {
    replaceWithScreen('queue', renderQueue(), { closeOverlays: false });
    startAdmissionPoll();
    return;
  }
  stopAdmissionPoll();
  appRoot().dataset.screen = 'shell';
  renderShell();
}

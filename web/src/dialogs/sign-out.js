// The sign-out dialog, opened from the rail, from Settings and from the first-vault screen.

import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { closeModal, modalElement, openModal } from '../core/dialogs.js';
import { state } from '../core/state.js';
import { leavePreview, refreshStatus } from '../core/timers.js';
import { showToast } from '../core/toasts.js';
import { PageFailure, inContext } from '../format/friendly.js';
import { closeButton, dialogMarkup, withBusyButton } from './modal-markup.js';

export function openSignOut() {
  openModal(
    dialogMarkup({
      title: 'Sign out?',
      subtitle: 'This only signs out this device.',
      body: `
        <p class="muted">Velmor locks the app on this device until the account is verified again. Any active AI app should finish its current call before you sign out.</p>
        <label class="check-row">
          <input type="checkbox" id="signout-all-devices">
          <span>Also sign out every other device using this account</span>
        </label>`,
      footer: `${closeButton()}<button type="button" class="btn btn-primary" id="btn-confirm-signout">Sign out</button>`,
    }),
  );
}

async function confirmSignOut(button) {
  const allDevices = Boolean(modalElement('signout-all-devices')?.checked);
  state.registrationPin = '';
  let reply;
  try {
    reply = await withBusyButton(button, 'Signing out...', () => clientApi.clientLogout(allDevices));
  } catch (error) {
    showToast(inContext('Could not clear the local session: ', error), 'error');
    return;
  }
  closeModal();
  state.view = 'home';
  if (state.preview) {
    // Signing out of the demo account ends preview mode; nothing real was signed in.
    await leavePreview();
  } else {
    // Signed out on purpose: the refresh that follows is no session that ended by itself.
    if (state.status) state.status = { ...state.status, logged_in: false };
    await refreshStatus();
  }
  const warning = typeof reply?.warning === 'string' ? reply.warning : '';
  if (warning) showToast(new PageFailure(warning), 'error');
  else showToast('Signed out', 'success');
}

registerActions([
  { event: 'click', selector: '#btn-nav-signout, #btn-signout', run: () => openSignOut() },
  { event: 'click', selector: '#btn-confirm-signout', run: (button) => confirmSignOut(button) },
]);

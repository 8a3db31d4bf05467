// One dialog at a time: an overlay with the dialog box, closed by its close buttons, Escape or
// the next dialog.

import { errorText } from '../format/friendly.js';
import { clientApi } from './commands.js';
import { state } from './state.js';
import { showToast } from './toasts.js';

const FOCUS_DELAY_MS = 80;

export function openModal(markup) {
  closeModal();
  const overlay = document.createElement('div');
  overlay.className = 'modal-overlay';
  const box = document.createElement('div');
  box.className = 'modal';
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.innerHTML = markup;
  overlay.appendChild(box);
  document.body.appendChild(overlay);
  state.openModal = overlay;
  setTimeout(() => {
    if (state.openModal !== overlay) return;
    overlay.querySelector('input, select, textarea')?.focus();
  }, FOCUS_DELAY_MS);
  return overlay;
}

export function closeModal() {
  const cleanup = state.modalCleanup;
  state.modalCleanup = null;
  if (cleanup) cleanup();
  state.openModal?.remove();
  state.openModal = null;
  state.shownPopupId = null;
  const messageId = state.ackOnClose;
  if (messageId) {
    state.ackOnClose = null;
    clientApi.clientAcknowledgeMessage(messageId).catch((error) => {
      showToast(`Velmor could not acknowledge that message: ${errorText(error)}`, 'error');
    });
  }
}

// The element with `id` inside the open dialog, or null when the dialog is gone.
export function modalElement(id) {
  return state.openModal?.querySelector(`#${id}`) ?? null;
}

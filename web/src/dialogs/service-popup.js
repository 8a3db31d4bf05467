// The pop-up dialog for a message the service wants shown. One that requires acknowledgement
// has no close button, ignores Escape and closes only through "Acknowledge"; any other is
// acknowledged when its dialog closes, however it closes.

import { registerActions } from '../core/actions.js';
import { clientApi } from '../core/commands.js';
import { closeModal, modalElement, openModal } from '../core/dialogs.js';
import { state } from '../core/state.js';
import { messageHooks, pollMessages } from '../core/timers.js';
import { showToast } from '../core/toasts.js';
import { escapeHtml } from '../format/escape.js';
import { inContext } from '../format/friendly.js';

const BOX_KINDS = new Set(['urgent', 'warning', 'info']);

function isMessage(entry) {
  return entry !== null && typeof entry === 'object' && typeof entry.id === 'string';
}

function popupMarkup(message) {
  const requireAck = Boolean(message.require_ack);
  const kind = BOX_KINDS.has(message.severity) ? message.severity : 'info';
  const close = requireAck
    ? ''
    : '<button type="button" class="btn btn-ghost btn-small modal-close" id="btn-close-modal" aria-label="Close">&#x2715;</button>';
  const button = requireAck
    ? '<button type="button" class="btn btn-primary" id="btn-popup-ack">Acknowledge</button>'
    : '<button type="button" class="btn btn-primary" id="btn-popup-close">Dismiss</button>';
  return `
    <div class="service-popup"${requireAck ? ' data-require-ack' : ''}>
      <div class="modal-header">
        <div class="modal-heading">
          <h2 class="modal-title">${escapeHtml(message.title)}</h2>
          <p class="modal-subtitle">Message from Velmor</p>
        </div>
        ${close}
      </div>
      <div class="modal-body"><div class="message-box ${kind}">${escapeHtml(message.body)}</div></div>
      <div class="modal-footer">${button}</div>
    </div>`;
}

// Offers the first pending pop-up, unless a dialog is open; the next one waits for the next poll.
export function offerPopup(popups) {
  if (!Array.isArray(popups) || state.openModal) return;
  const message = popups.find(isMessage);
  if (!message) return;
  openModal(popupMarkup(message));
  state.shownPopupId = message.id;
  if (!message.require_ack) state.ackOnClose = message.id;
  // With nothing to type in, the dialog's button takes the focus.
  (modalElement('btn-popup-ack') ?? modalElement('btn-popup-close'))?.focus();
}

async function acknowledge(button) {
  const messageId = state.shownPopupId;
  const overlay = state.openModal;
  if (!messageId) return;
  button.disabled = true;
  try {
    await clientApi.clientAcknowledgeMessage(messageId);
    if (state.openModal === overlay) {
      state.shownPopupId = null;
      closeModal();
    }
    pollMessages();
  } catch (error) {
    showToast(inContext('Message was not acknowledged: ', error), 'error');
  } finally {
    if (button.isConnected) button.disabled = false;
  }
}

// Filled in once every module has run: the core's timers load after the screens.
queueMicrotask(() => {
  messageHooks.offerPopup = offerPopup;
});

registerActions([
  { event: 'click', selector: '#btn-popup-ack', run: (button) => acknowledge(button) },
  { event: 'click', selector: '#btn-popup-close', run: () => closeModal() },
]);

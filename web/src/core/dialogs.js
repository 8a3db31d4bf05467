// One dialog at a time: a modal <dialog> over the whole window with the dialog box, closed by its
// close buttons, Escape or the next dialog. While it is open the rest of the page is inert and
// the focus stays inside it. A pop-up that must be acknowledged is replaced by no other dialog:
// only its own acknowledgement closes it.

import { inContext } from '../format/friendly.js';
import { clientApi } from './commands.js';
import { state } from './state.js';
import { releaseToasts, showToast } from './toasts.js';

const FOCUS_DELAY_MS = 80;
let dialogCount = 0;

// The open dialog asks to be acknowledged before anything else happens.
export function mustAcknowledge() {
  return Boolean(state.openModal?.querySelector('[data-require-ack]'));
}

// Escape, or the web view's own close request, closes the dialog through `closeModal` (or not at
// all); the element is never closed behind the page state's back.
function keepUnlessClosedByPage(overlay) {
  overlay.addEventListener('cancel', (event) => event.preventDefault());
  overlay.addEventListener('close', () => {
    if (state.openModal !== overlay) return;
    if (mustAcknowledge()) overlay.showModal();
    else closeModal();
  });
}

const TABBABLE = 'button, [href], input, select, textarea, summary, [tabindex]';

function tabbables(overlay) {
  return [...overlay.querySelectorAll(TABBABLE)].filter(
    (element) => !element.disabled && element.tabIndex >= 0 && element.getClientRects().length > 0,
  );
}

// Tab from the dialog's last control goes on to its first, and Shift+Tab from the first to the
// last: the focus never leaves the dialog for the window around the page.
export function keepTabInDialog(event) {
  const overlay = state.openModal;
  if (!overlay || event.key !== 'Tab') return;
  const controls = tabbables(overlay);
  if (controls.length === 0) {
    event.preventDefault();
    return;
  }
  const first = controls[0];
  const last = controls[controls.length - 1];
  const inside = overlay.contains(document.activeElement);
  if (event.shiftKey && (!inside || document.activeElement === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
    event.preventDefault();
    first.focus();
  }
}

// Opens a dialog with `markup`; null when the open one must be acknowledged first.
export function openModal(markup) {
  if (mustAcknowledge()) return null;
  closeModal();
  // The <dialog> element covers the window and is the dialog to assistive technology, named by
  // the box's title.
  const overlay = document.createElement('dialog');
  overlay.className = 'modal-overlay';
  const box = document.createElement('div');
  box.className = 'modal';
  box.innerHTML = markup;
  overlay.appendChild(box);
  const title = box.querySelector('.modal-title');
  if (title) {
    title.id ||= `modal-title-${++dialogCount}`;
    overlay.setAttribute('aria-labelledby', title.id);
  }
  document.body.appendChild(overlay);
  keepUnlessClosedByPage(overlay);
  state.openModal = overlay;
  overlay.showModal();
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
  const overlay = state.openModal;
  state.openModal = null;
  if (overlay) {
    releaseToasts(overlay);
    if (overlay.open) overlay.close();
    overlay.remove();
  }
  state.shownPopupId = null;
  const messageId = state.ackOnClose;
  if (messageId) {
    state.ackOnClose = null;
    clientApi.clientAcknowledgeMessage(messageId).catch((error) => {
      showToast(inContext('Velmor could not acknowledge that message: ', error), 'error');
    });
  }
}

// The element with `id` inside the open dialog, or null when the dialog is gone.
export function modalElement(id) {
  return state.openModal?.querySelector(`#${id}`) ?? null;
}

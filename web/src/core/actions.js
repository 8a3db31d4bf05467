// The page's three delegated listeners. Screens register their controls once, at import time;
// for each event the first registered entry whose selector matches the target's closest
// ancestor runs.

import { appWindow } from '../window.js';
import { closeModal, keepTabInDialog, mustAcknowledge } from './dialogs.js';
import { state } from './state.js';

const entries = { click: [], change: [], keydown: [] };
let onInboxClose = () => {};
const escapeClosers = [];

export function registerActions(list) {
  for (const entry of list) {
    if (!entries[entry.event]) throw new Error(`unknown event ${entry.event}`);
    entries[entry.event].push(entry);
  }
}

// The shell's way of closing its inbox drawer when Escape finds no dialog.
export function setInboxCloser(close) {
  onInboxClose = close;
}

// A screen's way of closing what it holds open (a drop-down menu) when Escape finds no dialog and
// no open inbox: `close` answers whether it closed something.
export function addEscapeCloser(close) {
  escapeClosers.push(close);
}

function ignoreFailure() {}

async function toggleFullscreen() {
  try {
    const fullscreen = await appWindow.isFullscreen();
    await appWindow.setFullscreen(!fullscreen);
  } catch {
    ignoreFailure();
  }
}

function dispatch(kind, event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  for (const entry of entries[kind]) {
    const matched = target.closest(entry.selector);
    if (matched) {
      entry.run(matched, event);
      return;
    }
  }
}

function onKeydown(event) {
  if (event.key === 'F11') {
    event.preventDefault();
    toggleFullscreen();
    return;
  }
  if (event.key === 'Escape') {
    if (state.openModal) {
      // The page decides; the dialog element's own close request stays out.
      event.preventDefault();
      if (mustAcknowledge()) return;
      closeModal();
    } else if (state.inboxOpen) {
      onInboxClose();
    } else {
      escapeClosers.some((close) => close());
    }
    return;
  }
  keepTabInDialog(event);
  dispatch('keydown', event);
}

export function installDocumentListeners() {
  document.addEventListener('click', (event) => dispatch('click', event));
  document.addEventListener('change', (event) => dispatch('change', event));
  document.addEventListener('keydown', onKeydown);
}

// Closing buttons of every dialog.
registerActions([
  { event: 'click', selector: '#btn-close-modal, #btn-close-modal-2', run: () => closeModal() },
]);

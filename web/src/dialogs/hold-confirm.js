// Hold-to-confirm: a destructive action runs only after its button was held for three seconds,
// by pointer or by Space or Enter. Releasing early, leaving the button or closing the dialog
// cancels the hold; key repeat never starts one again. A hold is ended only by what started it:
// a pointer that merely rests on the button (and seems to leave it when the dialog's layout
// changes under it) never cancels a hold of the keyboard.

import { state } from '../core/state.js';
import { showToast } from '../core/toasts.js';

export const HOLD_DURATION_MS = 3000;

const HOLD_KEYS = new Set([' ', 'Enter']);

export function holdButtonMarkup(id, label) {
  return `<button type="button" class="hold-btn" id="${id}"><span class="hold-fill"></span><span class="hold-label">${label}</span></button>`;
}

// Wires the hold to `button`. `field` holds the credential; `emptyText` is the toast shown when it
// is empty. `action(credential)` runs when a hold completes and answers true when it succeeded
// (the dialog is gone then); on false the control is ready for another attempt. Answers the reset
// function, which the dialog's cleanup runs.
export function attachHoldToConfirm(button, { field, emptyText, action }) {
  const fill = button.querySelector('.hold-fill');
  let timer = null;
  let frame = null;
  let startedAt = 0;
  let heldBy = null; // 'pointer' or 'key' while a hold runs

  const reset = () => {
    clearTimeout(timer);
    timer = null;
    heldBy = null;
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    button.classList.remove('holding');
    fill.style.width = '0%';
  };

  const animate = () => {
    fill.style.width = `${Math.min(100, ((performance.now() - startedAt) / HOLD_DURATION_MS) * 100)}%`;
    frame = timer === null ? null : requestAnimationFrame(animate);
  };

  const complete = async () => {
    timer = null;
    heldBy = null;
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    if (!button.isConnected || !state.openModal || !state.openModal.contains(button)) {
      reset();
      return;
    }
    button.disabled = true;
    fill.style.width = '100%';
    let done = false;
    try {
      done = await action(field.value);
    } finally {
      if (!done) {
        reset();
        button.disabled = false;
      }
    }
  };

  const start = (by) => {
    if (button.disabled || timer !== null) return;
    if (!field.value) {
      showToast(emptyText, 'error');
      field.focus();
      return;
    }
    button.classList.add('holding');
    heldBy = by;
    startedAt = performance.now();
    timer = setTimeout(complete, HOLD_DURATION_MS);
    frame = requestAnimationFrame(animate);
  };

  // Ends a running hold that `by` started; without `by`, any running hold.
  const release = (by) => {
    if (timer !== null && (by === undefined || by === heldBy)) reset();
  };

  button.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    start('pointer');
  });
  // A pointer press does not move the focus, so an empty credential field keeps it.
  button.addEventListener('mousedown', (event) => event.preventDefault());
  for (const name of ['pointerup', 'pointerleave', 'pointercancel']) button.addEventListener(name, () => release('pointer'));
  button.addEventListener('blur', () => release());
  button.addEventListener('keydown', (event) => {
    if (!HOLD_KEYS.has(event.key)) return;
    event.preventDefault();
    if (!event.repeat) start('key');
  });
  button.addEventListener('keyup', (event) => {
    if (!HOLD_KEYS.has(event.key)) return;
    event.preventDefault();
    release('key');
  });
  return reset;
}

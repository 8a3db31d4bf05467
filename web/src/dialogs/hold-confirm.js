// Hold-to-confirm: a destructive action runs only after its button was held for three seconds,
// by pointer or by Space or Enter. Releasing early, leaving the button or closing the dialog
// cancels the hold; key repeat never starts one again.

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

  const reset = () => {
    clearTimeout(timer);
    timer = null;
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

  const start = () => {
    if (button.disabled || timer !== null) return;
    if (!field.value) {
      showToast(emptyText, 'error');
      field.focus();
      return;
    }
    button.classList.add('holding');
    startedAt = performance.now();
    timer = setTimeout(complete, HOLD_DURATION_MS);
    frame = requestAnimationFrame(animate);
  };

  const release = () => {
    if (timer !== null) reset();
  };

  button.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    start();
  });
  // A pointer press does not move the focus, so an empty credential field keeps it.
  button.addEventListener('mousedown', (event) => event.preventDefault());
  for (const name of ['pointerup', 'pointerleave', 'pointercancel', 'blur']) button.addEventListener(name, release);
  button.addEventListener('keydown', (event) => {
    if (!HOLD_KEYS.has(event.key)) return;
    event.preventDefault();
    if (!event.repeat) start();
  });
  button.addEventListener('keyup', (event) => {
    if (!HOLD_KEYS.has(event.key)) return;
    event.preventDefault();
    release();
  });
  return reset;
}

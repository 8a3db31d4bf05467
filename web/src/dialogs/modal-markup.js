// The frame of a dialog's content: a head with the title, the subtitle and the close button, a
// body, and a footer. Callers pass the title and subtitle as plain text; body and footer as markup
// they have escaped themselves.

import { escapeHtml } from '../format/escape.js';

export function dialogMarkup({ title, subtitle = '', body = '', footer = '' }) {
  return `
    <div class="modal-header">
      <div class="modal-heading">
        <h2 class="modal-title">${escapeHtml(title)}</h2>
        ${subtitle ? `<p class="modal-subtitle">${escapeHtml(subtitle)}</p>` : ''}
      </div>
      <button type="button" class="btn btn-ghost btn-small modal-close" id="btn-close-modal" aria-label="Close">&#x2715;</button>
    </div>
    <div class="modal-body">${body}</div>
    ${footer ? `<div class="modal-footer">${footer}</div>` : ''}`;
}

// The footer's second close button, labelled "Cancel" or "Close".
export function closeButton(label = 'Cancel') {
  return `<button type="button" class="btn" id="btn-close-modal-2">${escapeHtml(label)}</button>`;
}

// Runs `task` with `button` disabled and showing `busyLabel`; puts the label back afterwards
// when the button is still on the page.
export async function withBusyButton(button, busyLabel, task) {
  const label = button?.textContent;
  if (button) {
    button.disabled = true;
    button.textContent = busyLabel;
  }
  try {
    return await task();
  } finally {
    if (button) {
      button.disabled = false;
      button.textContent = label;
    }
  }
}

export function fieldMarkup({ id, label, type = 'text', value = '', placeholder = '', maxLength = 0, hint = '', numeric = false, autocomplete = 'off' }) {
  return `
    <div class="field">
      <label for="${id}">${escapeHtml(label)}</label>
      <input class="input" id="${id}" type="${type}" value="${escapeHtml(value)}" placeholder="${escapeHtml(placeholder)}"${maxLength ? ` maxlength="${maxLength}"` : ''}${numeric ? ' inputmode="numeric"' : ''} autocomplete="${autocomplete}" spellcheck="false">
      ${hint ? `<p class="field-hint">${escapeHtml(hint)}</p>` : ''}
    </div>`;
}

// The keydown entry that makes Enter in the fields `fieldSelector` press the button `buttonId`,
// as a click would (a disabled button does nothing): the submit of a screen or dialog.
export function enterPresses(fieldSelector, buttonId) {
  return {
    event: 'keydown',
    selector: fieldSelector,
    run: (_field, event) => {
      if (event.key !== 'Enter' || event.isComposing) return;
      event.preventDefault();
      document.getElementById(buttonId)?.click();
    },
  };
}

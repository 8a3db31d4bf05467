// The account profile dialog, opened from the rail.

import { registerActions } from '../core/actions.js';
import { closeModal, openModal } from '../core/dialogs.js';
import { render } from '../core/render.js';
import { state } from '../core/state.js';
import { escapeHtml } from '../format/escape.js';
import { closeButton, dialogMarkup } from './modal-markup.js';

function row(label, value, { mono = false } = {}) {
  return `<div class="detail-row"><dt>${escapeHtml(label)}</dt><dd${mono ? ' class="mono"' : ''}>${escapeHtml(value)}</dd></div>`;
}

export function openProfile() {
  const status = state.status ?? {};
  openModal(
    dialogMarkup({
      title: 'Account Profile',
      subtitle: status.email || 'Not signed in',
      body: `
        <dl class="detail-rows profile-rows">
          ${row('Email:', status.email || '-')}
          ${row('Username:', status.username || '-')}
          ${row('Vault Slots:', `${Number(status.vault_count) || 0} of ${Number(status.vault_limit) || 0} slots in use`)}
          ${row('Device binding:', status.security_id || '-', { mono: true })}
          ${row('Connection:', status.server_ok ? 'Connected' : 'Disconnected')}
        </dl>`,
      footer: `${closeButton('Close')}<button type="button" class="btn btn-primary" id="btn-profile-settings">Account Settings</button>`,
    }),
  );
}

registerActions([
  { event: 'click', selector: '#btn-open-profile', run: () => openProfile() },
  {
    event: 'click',
    selector: '#btn-profile-settings',
    run: () => {
      closeModal();
      state.view = 'settings';
      render();
    },
  },
]);

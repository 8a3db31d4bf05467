// Placeholder of the first-vault screen until it lands.

import { titleBarMarkup } from './shell.js';

export function renderFirstVault() {
  return `${titleBarMarkup()}<main class="first-vault"><h1>Set up your first vault</h1></main>`;
}

// The screen choice: everything on the page is rebuilt from the state. The screens sit above the
// core: the entry registers them here, and a screen or dialog that changed the state asks for a
// new render by calling render(), so the core never imports a screen.

import { closeModal } from './dialogs.js';
import { state } from './state.js';

// The screens by the name the page root carries (data-screen). Each is { markup() } for a screen
// that replaces the whole page, or { draw() } for one that draws itself into it (the shell, which
// keeps its frame across renders); shown(), where given, runs after each render of the screen, and
// hidden() before each render of another one.
const screens = new Map();

export function registerScreens(table) {
  for (const [name, screen] of Object.entries(table)) screens.set(name, screen);
}

function appRoot() {
  return document.getElementById('app');
}

function chosenScreen(status) {
  if (!status.logged_in) return 'gate';
  if (status.primary_vault_setup_required) return 'first-vault';
  if (status.queued) return 'queue';
  return 'shell';
}

// Coming from another screen, the gate and the first-vault screen also close the inbox drawer and
// any dialog; a repeated render of the same screen (a background refresh) leaves open the dialog
// the user is typing in. The queue keeps both.
const CLOSES_OVERLAYS = new Set(['gate', 'first-vault']);

function replaceWithScreen(name, markup) {
  const root = appRoot();
  if (CLOSES_OVERLAYS.has(name) && root.dataset.screen !== name) {
    if (state.openModal) closeModal();
    state.inboxOpen = false;
  }
  root.dataset.screen = name;
  root.innerHTML = markup;
}

export function render() {
  const status = state.status;
  if (!status || !appRoot()) return;
  if (status.logged_in && !state.preview) state.sessionEnded = false;
  const name = chosenScreen(status);
  const screen = screens.get(name);
  if (!screen) throw new Error(`no screen is registered as ${name}`);
  for (const [other, { hidden }] of screens) if (other !== name) hidden?.();
  if (screen.draw) {
    appRoot().dataset.screen = name;
    screen.draw();
  } else {
    replaceWithScreen(name, screen.markup());
  }
  screen.shown?.();
}

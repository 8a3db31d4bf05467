// Operations on the page's own window and the title bar's drag region.
//
// Each operation is a `window` message to the native side, which allows only the operations the
// page needs (see the native navigation and window policy) and refuses the rest with a text.

import { post } from './event.js';

function windowAction(action, value = null) {
  return post({ kind: 'window', action, value });
}

export const appWindow = Object.freeze({
  minimize: () => windowAction('minimize'),
  maximize: () => windowAction('maximize'),
  toggleMaximize: () => windowAction('toggle_maximize'),
  close: () => windowAction('close'),
  isFullscreen: () => windowAction('is_fullscreen'),
  setFullscreen: (fullscreen) => windowAction('set_fullscreen', Boolean(fullscreen)),
  setTitle: (title) => windowAction('set_title', String(title)),
  startDragging: () => windowAction('start_dragging'),
});

export function getCurrentWindow() {
  return appWindow;
}

// Elements inside a drag region that keep their own clicks.
const CONTROLS =
  'button, a, input, textarea, select, option, label, summary, [role="button"], [contenteditable], [data-no-drag]';

function ignoreFailure() {}

// How far (CSS pixels) a pressed pointer moves on the drag region before the window moves.
const DRAG_THRESHOLD = 3;

// On an element marked `data-drag-region` (and not on a control inside it), a primary-button
// press that then moves starts a window move, and a double click toggles maximize. The move
// waits for the pointer to move: a move started at the press hands the pointer to the window
// manager, and the second click of a double click would never reach the page.
export function installDragRegion(root = document) {
  let pressed = null;
  const onRegion = (event) => {
    const target = event.target instanceof Element ? event.target : null;
    return Boolean(target?.closest('[data-drag-region]') && !target.closest(CONTROLS));
  };
  const onMouseDown = (event) => {
    if (event.button !== 0 || !onRegion(event)) return;
    event.preventDefault();
    pressed = { x: event.screenX, y: event.screenY };
  };
  const onMouseMove = (event) => {
    if (!pressed) return;
    if ((event.buttons & 1) === 0) {
      pressed = null;
      return;
    }
    if (Math.max(Math.abs(event.screenX - pressed.x), Math.abs(event.screenY - pressed.y)) < DRAG_THRESHOLD) return;
    pressed = null;
    appWindow.startDragging().catch(ignoreFailure);
  };
  const onMouseUp = () => {
    pressed = null;
  };
  const onDoubleClick = (event) => {
    if (event.button !== 0 || !onRegion(event)) return;
    event.preventDefault();
    pressed = null;
    appWindow.toggleMaximize().catch(ignoreFailure);
  };
  root.addEventListener('mousedown', onMouseDown);
  root.addEventListener('mousemove', onMouseMove);
  root.addEventListener('mouseup', onMouseUp);
  root.addEventListener('dblclick', onDoubleClick);
  return () => {
    root.removeEventListener('mousedown', onMouseDown);
    root.removeEventListener('mousemove', onMouseMove);
    root.removeEventListener('mouseup', onMouseUp);
    root.removeEventListener('dblclick', onDoubleClick);
  };
}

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

// A primary-button press on an element marked `data-drag-region` (and not on a control inside it)
// starts a window move; a double press toggles maximize.
export function installDragRegion(root = document) {
  const onMouseDown = (event) => {
    if (event.button !== 0) return;
    const target = event.target instanceof Element ? event.target : null;
    if (!target || !target.closest('[data-drag-region]')) return;
    if (target.closest(CONTROLS)) return;
    event.preventDefault();
    if (event.detail === 2) {
      appWindow.toggleMaximize().catch(ignoreFailure);
    } else {
      appWindow.startDragging().catch(ignoreFailure);
    }
  };
  root.addEventListener('mousedown', onMouseDown);
  return () => root.removeEventListener('mousedown', onMouseDown);
}

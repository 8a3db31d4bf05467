// The Velmorix page: start-up of the page core and the screens.

import { isNativePresent } from './event.js';
import { installDragRegion } from './window.js';
import { installDocumentListeners } from './core/actions.js';
import { installTimers, pollBridgeStatus, refreshStatus, subscribeBridgeEvents } from './core/timers.js';
import { showSplash } from './screens/splash.js';
// Screens register their controls when imported.
import './screens/gate.js';
import './screens/queue.js';
import './screens/first-vault.js';
import './screens/shell.js';
import './dialogs/legal.js';
import './dialogs/signin.js';
import './dialogs/password-reset.js';

function isMac() {
  const platform = navigator.userAgentData?.platform || navigator.platform || '';
  return /mac/i.test(platform);
}

function start() {
  document.documentElement.dataset.platform = isMac() ? 'macos' : 'other';
  const native = isNativePresent();
  if (native) installDragRegion(document);
  installDocumentListeners();
  showSplash();
  refreshStatus();
  installTimers();
  pollBridgeStatus();
  if (native) subscribeBridgeEvents();
}

start();

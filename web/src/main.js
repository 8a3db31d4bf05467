// The Velmorix page: start-up of the page core and the screens.

import { isNativePresent } from './event.js';
import { installDragRegion } from './window.js';
import { installDocumentListeners } from './core/actions.js';
import { registerScreens } from './core/render.js';
import { installTimers, pollBridgeStatus, refreshStatus, subscribeBridgeEvents } from './core/timers.js';
import { showSplash } from './screens/splash.js';
// Screens and dialogs register their controls when imported.
import { gateScreen } from './screens/gate.js';
import { queueScreen } from './screens/queue.js';
import { firstVaultScreen } from './screens/first-vault.js';
import { shellScreen } from './screens/shell.js';
import './dialogs/legal.js';
import './dialogs/signin.js';
import './dialogs/password-reset.js';

function isMac() {
  const platform = navigator.userAgentData?.platform || navigator.platform || '';
  return /mac/i.test(platform);
}

function start() {
  registerScreens({ gate: gateScreen, 'first-vault': firstVaultScreen, queue: queueScreen, shell: shellScreen });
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

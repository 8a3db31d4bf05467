// The page's channel to the native side: command calls, native events and the presence test.
//
// The native side answers a posted message through the script message handler `velmor`: the
// promise of `postMessage` resolves with the JSON result or rejects with an Error whose message is
// the error text. Events arrive the other way, as calls of `window.__VELMOR_IPC__.emit`.

const listeners = new Map();

function nativeHandler() {
  return window.webkit?.messageHandlers?.velmor;
}

// True when the page runs inside the Velmorix window; false in a plain browser.
export function isNativePresent() {
  return Boolean(nativeHandler());
}

function errorText(error) {
  if (error instanceof Error) return error.message;
  return String(error);
}

// Posts one message to the native side; rejects with the error text itself (a string).
export async function post(message) {
  const handler = nativeHandler();
  if (!handler) throw 'the Velmorix window is not present';
  try {
    return await handler.postMessage(message);
  } catch (error) {
    throw errorText(error);
  }
}

// Runs the native command `cmd` with the argument object `args` (camelCase keys).
export function invoke(cmd, args = {}) {
  return post({ kind: 'invoke', cmd, args });
}

// Calls `handler({ event, payload })` for every native event named `name` from now on and answers
// the function that stops it. Events sent before the first listener are not kept.
export function listen(name, handler) {
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  const entry = (event) => handler(event);
  handlers.add(entry);
  return () => unlisten(name, entry);
}

function unlisten(name, entry) {
  const handlers = listeners.get(name);
  if (!handlers) return;
  handlers.delete(entry);
  if (handlers.size === 0) listeners.delete(name);
}

function emit(name, payload) {
  if (typeof name !== 'string') return;
  const handlers = listeners.get(name);
  if (!handlers) return;
  for (const handler of [...handlers]) {
    try {
      handler({ event: name, payload });
    } catch (error) {
      console.error(`listener of ${name} failed:`, error);
    }
  }
}

if (!window.__VELMOR_IPC__) {
  Object.defineProperty(window, '__VELMOR_IPC__', {
    value: Object.freeze({ emit }),
    writable: false,
    configurable: false,
  });
}

// A scripted stand-in of the native side for the page in a real browser. It plays the WebKit
// script message handler `velmor` that the page's channel module posts to (the promise of
// `postMessage` resolves with the JSON result or rejects with an Error carrying the error text)
// and the native event call `window.__VELMOR_IPC__.emit`.
//
// Replies are kept per command: `reply(cmd, ...replies)` queues replies that calls take in order;
// once a command's queue is empty, its standing reply answers (`standing(cmd, reply)`, or the
// defaults below). A reply is `{ result }`, `{ error }` or `{ hold: name }`, which keeps the call
// waiting until `release(name, reply)`. Every message is recorded with a copy of its exact
// argument object, taken when it is posted, and the page's time then (`at`, in ms; under
// `page.clock` the clock's time).

import { BRIDGE_SIGNED_OUT, UPDATE_SETTLED, signedOut } from './status.mjs';

export function defaultReplies() {
  return {
    client_status: { result: signedOut() },
    client_deletion_status: { result: { available: false, complete: false, receipt: null } },
    client_bridge_status: { result: BRIDGE_SIGNED_OUT },
    client_bridge_restart: { error: 'Sign in to Velmorix first.' },
    client_heartbeat: { result: true },
    client_messages: { result: [] },
    client_message_popups: { result: [] },
    client_startup_enabled: { result: false },
    client_update_telemetry_status: { result: UPDATE_SETTLED },
  };
}

// Runs in the page before its scripts (through `page.addInitScript`).
function installInPage({ standing, queued }) {
  const standIn = {
    calls: [],
    windowCalls: [],
    standing,
    queued,
    holds: new Map(),
    answer(reply) {
      if (reply && 'error' in reply) return Promise.reject(new Error(reply.error));
      return Promise.resolve(reply ? reply.result : undefined);
    },
  };
  const postMessage = (message) => {
    const copy = JSON.parse(JSON.stringify(message));
    if (copy.kind === 'window') {
      standIn.windowCalls.push({ action: copy.action, value: copy.value });
      return Promise.resolve(copy.action === 'is_fullscreen' ? false : null);
    }
    standIn.calls.push({ cmd: copy.cmd, args: copy.args, at: Date.now() });
    const queue = standIn.queued[copy.cmd];
    const reply = queue && queue.length > 0 ? queue.shift() : standIn.standing[copy.cmd];
    if (!reply) return Promise.reject(new Error(`command ${copy.cmd} not found`));
    if ('hold' in reply) {
      return new Promise((resolve, reject) => {
        standIn.holds.set(reply.hold, { resolve, reject });
      });
    }
    return standIn.answer(reply);
  };
  window.__standIn = standIn;
  window.webkit = { messageHandlers: { velmor: { postMessage } } };
}

export class NativeStandIn {
  constructor(page) {
    this.page = page;
  }

  // Installs the stand-in; call before the page loads.
  static async install(page, { standing = {}, queued = {} } = {}) {
    const standIn = new NativeStandIn(page);
    await page.addInitScript(installInPage, { standing: { ...defaultReplies(), ...standing }, queued });
    return standIn;
  }

  async reply(cmd, ...replies) {
    await this.page.evaluate(
      ([name, list]) => {
        const queues = window.__standIn.queued;
        queues[name] = [...(queues[name] ?? []), ...list];
      },
      [cmd, replies],
    );
  }

  async standing(cmd, reply) {
    await this.page.evaluate(([name, value]) => {
      window.__standIn.standing[name] = value;
    }, [cmd, reply]);
  }

  // Answers a held call; `reply` as for `reply()`.
  async release(name, reply) {
    await this.page.evaluate(([holdName, value]) => {
      const held = window.__standIn.holds.get(holdName);
      if (!held) throw new Error(`no call is held as ${holdName}`);
      window.__standIn.holds.delete(holdName);
      if ('error' in value) held.reject(new Error(value.error));
      else held.resolve(value.result);
    }, [name, reply]);
  }

  async waitForHold(name) {
    await this.page.waitForFunction((holdName) => window.__standIn.holds.has(holdName), name);
  }

  // Every command call so far, or those of one command, as { cmd, args }.
  async calls(cmd) {
    const all = await this.page.evaluate(() => window.__standIn.calls.map(({ cmd: name, args }) => ({ cmd: name, args })));
    return cmd ? all.filter((call) => call.cmd === cmd) : all;
  }

  // The page times (ms) at which `cmd` was called.
  async callTimes(cmd) {
    return this.page.evaluate((name) => window.__standIn.calls.filter((call) => call.cmd === name).map((call) => call.at), cmd);
  }

  async argsOf(cmd) {
    return (await this.calls(cmd)).map((call) => call.args);
  }

  async windowCalls() {
    return this.page.evaluate(() => window.__standIn.windowCalls);
  }

  async clearCalls() {
    await this.page.evaluate(() => {
      window.__standIn.calls.length = 0;
      window.__standIn.windowCalls.length = 0;
    });
  }

  async waitForCalls(cmd, count = 1) {
    await this.page.waitForFunction(
      ([name, n]) => window.__standIn.calls.filter((call) => call.cmd === name).length >= n,
      [cmd, count],
    );
  }

  // A native event, as the program sends it.
  async emit(name, payload) {
    await this.page.evaluate(([event, value]) => window.__VELMOR_IPC__.emit(event, value), [name, payload]);
  }
}

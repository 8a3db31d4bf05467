// The real adapter under Wine between the MCP SDK's client and `velmor-harness bridge-serve`
// under Wine, over the real named pipe, forwarding to the SDK's server that stands in for the
// service on Linux loopback and checks every request's installation proof
// (tests/adapter-sdk/sdk_round_trip.mjs plays both SDK ends). Wine's processes take Linux pipes
// as their standard input and output and reach Linux loopback TCP.
//
// Usage: node adapter_through_wine.mjs WINE_RUN HARNESS_EXE CLIENT_EXE SDK_SCRIPT
// with the Wine prefix of VELMOR_WINEPREFIX (or WINEPREFIX); exits 0 when every check held.

import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const [wineRun, harness, client, sdkScript] = process.argv.slice(2);
const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};

// The lines of a child's output, one at a time; null at its end or after `ms`.
function lineReader(stream) {
  const lines = [];
  const waiting = [];
  let ended = false;
  const lineInput = readline.createInterface({ input: stream });
  lineInput.on('line', (line) => (waiting.length ? waiting.shift()(line) : lines.push(line)));
  lineInput.on('close', () => {
    ended = true;
    while (waiting.length) waiting.shift()(null);
  });
  return (ms) =>
    lines.length || ended
      ? Promise.resolve(lines.length ? lines.shift() : null)
      : new Promise((resolve) => {
          const timer = setTimeout(() => {
            waiting.splice(waiting.indexOf(settle), 1);
            resolve(null);
          }, ms);
          const settle = (line) => {
            clearTimeout(timer);
            resolve(line);
          };
          waiting.push(settle);
        });
}

// A test profile folder inside the prefix's drive C: (the profile's files must be on a Windows
// disk), as the Windows programs of a test build take it.
const prefix = process.env.VELMOR_WINEPREFIX || process.env.WINEPREFIX;
if (!prefix) {
  console.error('adapter_through_wine: no Wine prefix (VELMOR_WINEPREFIX or WINEPREFIX)');
  process.exit(1);
}
const profile = fs.mkdtempSync(path.join(prefix, 'drive_c', 'velmor-e2e-'));
const windowsEnv = {
  VELMOR_TEST_PROFILE_DIR: `C:\\${path.basename(profile)}`,
  VELMOR_TEST_CREDENTIAL_STORE: 'none',
};
const env = { ...process.env, ...windowsEnv };

// A sign-in as the service gives it: an installation key and tokens of the service's form.
const { privateKey } = crypto.generateKeyPairSync('ed25519');
const key = privateKey.export({ format: 'jwk' });
const installId = `ins_${crypto.createHash('sha256').update(Buffer.from(key.x, 'base64url')).digest('hex')}`;
const family = 'sid_test_family';
const base64url = (text) => Buffer.from(text).toString('base64url');
const token = (lifetime) => {
  const iat = Math.floor(Date.now() / 1000);
  const claims = { sub: 'usr_test_account', sid: family, iat, exp: iat + lifetime };
  return [base64url('{"alg":"EdDSA","typ":"JWT"}'), base64url(JSON.stringify(claims)),
    crypto.randomBytes(16).toString('base64url')].join('.');
};

const sdk = spawn(process.execPath, [sdkScript], { stdio: ['pipe', 'pipe', 'inherit'] });
const sdkLine = lineReader(sdk.stdout);
let bridge = null;
try {
  const portLine = await sdkLine(60000);
  if (!portLine) throw new Error("the SDK's server did not start");
  const gateway = `http://127.0.0.1:${JSON.parse(portLine).port}`;

  const credentials = {
    email: 'someone@example.test',
    gateway_url: gateway,
    access_token: token(3600),
    refresh_token: token(30 * 86400),
    account_auth_secret: '',
    install_id: installId,
    install_private_key: key.d,
    vault_id: 'vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11',
    vault_passphrase: 'default vault passphrase',
    vault_passphrases: {},
    primary_vault_setup_required: false,
  };
  const saved = spawnSync(wineRun, [harness, 'credentials', 'save'], {
    env,
    input: JSON.stringify(credentials),
    encoding: 'utf8',
  });
  if (saved.stdout !== '{"ok":true}\n') throw new Error(`credentials save: ${saved.stderr}`);

  bridge = spawn(wineRun, [harness, 'bridge-serve', '--http-timeout-ms', '20000'], {
    env,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const bridgeLine = lineReader(bridge.stdout);
  const endpoint = JSON.parse((await bridgeLine(60000)) ?? 'null');
  check(endpoint?.socket === `\\\\.\\pipe\\${endpoint?.pipe_name}`,
    `the bridge's endpoint is the pipe's full name: ${JSON.stringify(endpoint)}`);
  check((await bridgeLine(60000)) === '{"event":"bridge:started","payload":null}',
    'the bridge started');

  const route = spawnSync(wineRun, [harness, 'route-id', 'claude'], { env, encoding: 'utf8' });
  check(route.status === 0 && /^route_[0-9a-f]+\n$/.test(route.stdout),
    `route-id: ${route.stdout}${route.stderr}`);

  const order = {
    runner: wineRun,
    adapter: client,
    route: route.stdout.trim(),
    env: windowsEnv,
    proof: { public_key: key.x, install_id: installId, family },
  };
  sdk.stdin.write(`${JSON.stringify(order)}\n`);
  const outcome = JSON.parse((await sdkLine(180000)) ?? '{"failures":["no outcome"]}');
  check(outcome.ok === true, `the SDK's round trip: ${JSON.stringify(outcome, null, 2)}`);
  // initialize, notifications/initialized, tools/list, tools/call, resources/list; the
  // notification's 202 has no answer.
  check(outcome.requests === 5 && outcome.answers === 4 && outcome.error_code === -32601,
    `requests ${outcome.requests}, answers ${outcome.answers}, error ${outcome.error_code}`);

  // The bridge ends at the end of its input.
  bridge.stdin.end();
  check((await bridgeLine(60000)) === null, 'the bridge wrote nothing more');
} catch (error) {
  failures.push(`${error?.stack ?? error}`);
} finally {
  sdk.kill();
  if (bridge && bridge.exitCode === null) {
    const exited = new Promise((resolve) => bridge.once('exit', resolve));
    const timer = setTimeout(() => bridge.kill(), 30000);
    await exited;
    clearTimeout(timer);
    check(bridge.exitCode === 0, `the bridge exited with ${bridge.exitCode}`);
  }
  fs.rmSync(profile, { recursive: true, force: true });
}
for (const failure of failures) console.error(`FAILED: ${failure}`);
process.exit(failures.length === 0 ? 0 : 1);

// The Connected Apps builders against texts written out by hand in tests/golden/connected-apps:
// the nine entries for a Linux path holding a space, a quote and a backslash and for a Windows
// drive path, the standing instructions, the setup messages, the configuration file shown and
// the "Setup blocked" reasons.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import {
  ADAPTER_UNVERIFIED,
  CONNECTED_APPS,
  ROUTE_ID_MISSING,
  configEntry,
  configFileShown,
  connectedApp,
  setupBlockedText,
  setupMessage,
  setupMessageParagraphs,
  standingInstructions,
  toolReference,
} from '../src/format/connected-apps.js';

const LINUX_PATH = '/opt/Velmor Apps/a"b\\c/resources/velmor-client';
const WINDOWS_PATH = 'C:\\Program Files\\Velmorix\\resources\\velmor-client.exe';
const APP_IDS = ['claude', 'claudecode', 'opencode', 'codex', 'cursor', 'vscode', 'gemini', 'hermes', 'grok'];

// The golden files end with the editor's line feed; the built texts do not.
function golden(name) {
  const text = readFileSync(new URL(`./golden/connected-apps/${name}`, import.meta.url), 'utf8');
  return text.endsWith('\n') ? text.slice(0, -1) : text;
}

function readyStatus(path) {
  return {
    mcp_binary_ready: true,
    mcp_binary_error: '',
    mcp_binary_path: path,
    mcp_route_ids: Object.fromEntries(APP_IDS.map((id) => [id, `route-${id}-7a3f`])),
  };
}

// Blank-line separated paragraphs, where a fenced block is one paragraph however many blank
// lines it holds.
function paragraphsOf(text) {
  const paragraphs = [];
  let current = [];
  let fenced = false;
  for (const line of text.split('\n')) {
    if (line.startsWith('```')) fenced = !fenced;
    if (line === '' && !fenced) {
      paragraphs.push(current.join('\n'));
      current = [];
    } else {
      current.push(line);
    }
  }
  paragraphs.push(current.join('\n'));
  return paragraphs;
}

test('the nine applications come in display order and an unknown id falls back to the first', () => {
  assert.deepEqual(
    CONNECTED_APPS.map((app) => app.id),
    APP_IDS,
  );
  assert.equal(connectedApp('gemini').name, 'Gemini CLI');
  for (const unknown of ['chatgpt', '', undefined, null, 'CLAUDECODE']) {
    assert.equal(connectedApp(unknown).id, 'claude', String(unknown));
  }
});

for (const [kind, path] of [
  ['linux', LINUX_PATH],
  ['windows', WINDOWS_PATH],
]) {
  test(`the nine entries for a ${kind} adapter path`, () => {
    const status = readyStatus(path);
    for (const app of CONNECTED_APPS) {
      const entry = configEntry(app, status);
      assert.equal(entry.ok, true, app.id);
      assert.equal(entry.value, golden(`entries/${kind}/${app.id}.txt`), app.id);
    }
  });

  test(`every ${kind} entry reads back the adapter path and route id unchanged`, () => {
    const status = readyStatus(path);
    for (const app of CONNECTED_APPS) {
      const text = configEntry(app, status).value;
      const route = `route-${app.id}-7a3f`;
      if (text.startsWith('{')) {
        const velmor = Object.values(JSON.parse(text)).find((member) => typeof member === 'object').velmor;
        const argv = Array.isArray(velmor.command) ? velmor.command : [velmor.command, ...velmor.args];
        assert.deepEqual(argv, [path, 'run', '--route-id', route], app.id);
      } else {
        const value = (key) => JSON.parse(text.match(new RegExp(`^ *${key}(?: =|:) (.*)$`, 'm'))[1]);
        assert.equal(value('command'), path, app.id);
        assert.deepEqual(value('args'), ['run', '--route-id', route], app.id);
      }
    }
  });
}

test("OpenCode's $schema address can be given by the caller", () => {
  const entry = configEntry(connectedApp('opencode'), readyStatus(WINDOWS_PATH), {
    schemaUrl: 'https://schema.velmor.invalid/opencode.json',
  });
  assert.equal(JSON.parse(entry.value).$schema, 'https://schema.velmor.invalid/opencode.json');
});

test('each application refers to velmor_wake by the name it exposes', () => {
  const original = ' (original MCP tool name `velmor_wake`)';
  const expected = {
    claude: '`velmor_wake`',
    claudecode: '`velmor_wake`',
    opencode: '`velmor_velmor_wake`' + original,
    codex: '`velmor_wake`',
    cursor: '`velmor_wake`',
    vscode: '`velmor_wake`',
    gemini: '`mcp_velmor_velmor_wake`' + original,
    hermes: '`mcp_velmor_velmor_wake`' + original,
    grok: '`velmor__velmor_wake`' + original,
  };
  for (const app of CONNECTED_APPS) {
    assert.equal(toolReference(app, 'velmor_wake'), expected[app.id], app.id);
    assert.ok(standingInstructions(app).includes(`call ${expected[app.id]} once`), app.id);
  }
});

test('the standing instructions of Claude Code and of Gemini CLI', () => {
  assert.equal(standingInstructions(connectedApp('claudecode')), golden('instructions/claudecode.md'));
  assert.equal(standingInstructions(connectedApp('gemini')), golden('instructions/gemini.md'));
});

for (const [id, path, file, kind] of [
  ['claudecode', LINUX_PATH, 'messages/claudecode-linux.md', 'a file application'],
  ['claude', LINUX_PATH, 'messages/claude-linux.md', 'Claude Desktop'],
  ['gemini', WINDOWS_PATH, 'messages/gemini-windows.md', 'Gemini CLI on a drive path'],
]) {
  test(`the setup message of ${kind}, paragraph by paragraph`, () => {
    const status = readyStatus(path);
    const expected = golden(file);
    const built = setupMessageParagraphs(connectedApp(id), status);
    assert.equal(built.ok, true);
    assert.equal(built.value.length, 14);
    assert.deepEqual(built.value, paragraphsOf(expected));
    assert.equal(setupMessage(connectedApp(id), status).value, expected);
  });
}

test('the configuration file shown for a drive path, for another system and without a status', () => {
  const windows = {
    claude: '%APPDATA%\\Claude\\claude_desktop_config.json',
    claudecode: '.mcp.json in the project',
    opencode: '%USERPROFILE%\\.config\\opencode\\opencode.json',
    codex: '%USERPROFILE%\\.codex\\config.toml',
    cursor: '.cursor\\mcp.json in the project or %USERPROFILE%\\.cursor\\mcp.json',
    vscode: '.vscode\\mcp.json in the workspace',
    gemini: '%USERPROFILE%\\.gemini\\settings.json or .gemini\\settings.json in the project',
    hermes: '%USERPROFILE%\\.hermes\\config.yaml',
    grok: '%USERPROFILE%\\.grok\\config.toml or .grok\\config.toml in the project',
  };
  const elsewhere = {
    claude:
      '~/Library/Application Support/Claude/claude_desktop_config.json (Claude Desktop on macOS; use Claude Code on Linux)',
    claudecode: '.mcp.json in the project',
    opencode: '~/.config/opencode/opencode.json',
    codex: '~/.codex/config.toml',
    cursor: '.cursor/mcp.json in the project or ~/.cursor/mcp.json',
    vscode: '.vscode/mcp.json in the workspace',
    gemini: '~/.gemini/settings.json or .gemini/settings.json in the project',
    hermes: '~/.hermes/config.yaml',
    grok: '~/.grok/config.toml or .grok/config.toml in the project',
  };
  const cases = [
    [readyStatus(WINDOWS_PATH), windows],
    [readyStatus('d:/Velmorix/resources/velmor-client.exe'), windows],
    [null, windows],
    [readyStatus(LINUX_PATH), elsewhere],
    [readyStatus('C:relative\\velmor-client.exe'), elsewhere],
    [{ ...readyStatus(''), mcp_binary_ready: false }, elsewhere],
  ];
  for (const [status, expected] of cases) {
    for (const app of CONNECTED_APPS) {
      assert.equal(configFileShown(app, status), expected[app.id], `${app.id} ${status?.mcp_binary_path}`);
    }
  }
});

test('a missing adapter path or route id blocks every builder with its reason and no partial text', () => {
  const ready = readyStatus(LINUX_PATH);
  const noRoutes = { ...ready, mcp_route_ids: {} };
  const cases = [
    [{ ...ready, mcp_binary_ready: false, mcp_binary_error: 'The bridge failed its check.' }, 'The bridge failed its check.'],
    [{ ...ready, mcp_binary_ready: false }, ADAPTER_UNVERIFIED],
    [{ ...ready, mcp_binary_path: '' }, ADAPTER_UNVERIFIED],
    [{ ...ready, mcp_binary_path: undefined, mcp_binary_error: 'Not found.' }, 'Not found.'],
    [null, ADAPTER_UNVERIFIED],
    [noRoutes, ROUTE_ID_MISSING],
    [{ ...ready, mcp_route_ids: undefined }, ROUTE_ID_MISSING],
    [{ ...ready, mcp_route_ids: { ...ready.mcp_route_ids, grok: '' } }, ROUTE_ID_MISSING, ['grok']],
    // Without an adapter, the adapter's reason comes first.
    [{ ...noRoutes, mcp_binary_ready: false, mcp_binary_error: 'Stopped.' }, 'Stopped.'],
  ];
  for (const [status, reason, only] of cases) {
    for (const app of CONNECTED_APPS.filter((a) => !only || only.includes(a.id))) {
      for (const build of [configEntry, setupMessage, setupMessageParagraphs]) {
        assert.deepEqual(build(app, status), { ok: false, error: reason }, `${build.name} ${app.id}`);
      }
    }
  }
  assert.equal(
    setupBlockedText(ADAPTER_UNVERIFIED),
    'Setup blocked: Velmor MCP configuration is unavailable because the installed local bridge could not be verified as an absolute regular file. Reinstall Velmorix before copying a config.',
  );
  assert.equal(
    setupBlockedText(ROUTE_ID_MISSING),
    'Setup blocked: Velmor MCP configuration is unavailable because this installation has no local route identity. Restart Velmorix; if this continues, reinstall it before copying a config.',
  );
});

// The nine assistant applications of the Connected Apps view and the texts built for each from
// the status record: its MCP server entry, the configuration file it is shown under, the standing
// instructions and the one-paste setup message. Pure functions: no DOM, no state.
//
// A builder answers `{ ok: true, value }` or `{ ok: false, error }`; a missing adapter path or
// route id never yields part of an entry.

import { OPENCODE_SCHEMA_URL } from '../core/build-constants.js';

const CLAUDE_DESKTOP_ELSEWHERE =
  '~/Library/Application Support/Claude/claude_desktop_config.json (Claude Desktop on macOS; use Claude Code on Linux)';

export const ADAPTER_UNVERIFIED =
  'Velmor MCP configuration is unavailable because the installed local bridge could not be verified as an absolute regular file. Reinstall Velmorix before copying a config.';
export const ROUTE_ID_MISSING =
  'Velmor MCP configuration is unavailable because this installation has no local route identity. Restart Velmorix; if this continues, reinstall it before copying a config.';
// Shown in place of the setup message while the page shows the demo account, whose adapter path
// and route ids are made up.
export const DEMO_SETUP_TEXT =
  'This is a demo account: its setup message would not connect anything. Sign in to copy a setup message for your own apps.';

const fileTarget = (target) => ({ kind: 'file', target });

// In display order; `id` is also the key into the status's `mcp_route_ids`. `toolPrefix` is what
// the application puts before a tool's name ('' when it exposes the name unchanged).
export const CONNECTED_APPS = Object.freeze([
  {
    id: 'claude',
    name: 'Claude Desktop',
    windowsConfigFile: '%APPDATA%\\Claude\\claude_desktop_config.json',
    format: 'json-mcpServers',
    toolPrefix: '',
    instructions: {
      kind: 'manual',
      target: 'Claude Project Instructions (or the account-level Instructions for Claude setting)',
      limitation:
        'A normal Claude Desktop chat cannot install standing instructions or promise a CLAUDE.md file update.',
    },
    activation:
      'Quit and reopen Claude Desktop after merging the Velmor entry, then approve Velmor tool calls when Claude asks.',
  },
  {
    id: 'claudecode',
    name: 'Claude Code',
    windowsConfigFile: '.mcp.json in the project',
    format: 'json-mcpServers',
    toolPrefix: '',
    instructions: fileTarget('CLAUDE.md'),
    activation:
      'Start Claude Code in the project, accept workspace trust, and approve the pending Velmor MCP server before invoking a tool.',
  },
  {
    id: 'opencode',
    name: 'OpenCode',
    windowsConfigFile: '%USERPROFILE%\\.config\\opencode\\opencode.json',
    format: 'json-mcp-local',
    toolPrefix: 'velmor_',
    instructions: fileTarget('AGENTS.md'),
    activation:
      'Restart OpenCode, confirm the Velmor server is connected with `opencode mcp list`, and approve Velmor tool calls when prompted.',
  },
  {
    id: 'codex',
    name: 'GPT (Codex)',
    windowsConfigFile: '%USERPROFILE%\\.codex\\config.toml',
    format: 'toml',
    toolPrefix: '',
    instructions: fileTarget('AGENTS.md in the project'),
    activation:
      'Restart Codex or start a new session, confirm Velmor appears in `/mcp`, and approve Velmor tool calls when prompted.',
  },
  {
    id: 'cursor',
    name: 'Cursor',
    windowsConfigFile: '.cursor\\mcp.json in the project or %USERPROFILE%\\.cursor\\mcp.json',
    format: 'json-mcpServers-stdio',
    toolPrefix: '',
    instructions: fileTarget('AGENTS.md'),
    activation:
      'Restart Cursor, enable or approve the Velmor MCP server if prompted, and approve Velmor tool calls when Cursor asks.',
  },
  {
    id: 'vscode',
    name: 'VS Code (Copilot)',
    windowsConfigFile: '.vscode\\mcp.json in the workspace',
    format: 'json-servers-stdio',
    toolPrefix: '',
    instructions: fileTarget('.github\\copilot-instructions.md'),
    activation:
      "Start the Velmor server from VS Code's MCP controls and confirm the workspace/server trust prompt before using its tools.",
  },
  {
    id: 'gemini',
    name: 'Gemini CLI',
    windowsConfigFile: '%USERPROFILE%\\.gemini\\settings.json or .gemini\\settings.json in the project',
    format: 'json-mcpServers',
    toolPrefix: 'mcp_velmor_',
    instructions: fileTarget('GEMINI.md'),
    activation:
      'Restart Gemini CLI, confirm Velmor with `/mcp`, and explicitly approve the Velmor wake tool when Gemini requests permission.',
  },
  {
    id: 'hermes',
    name: 'Hermes (Nous Research)',
    windowsConfigFile: '%USERPROFILE%\\.hermes\\config.yaml',
    format: 'yaml',
    toolPrefix: 'mcp_velmor_',
    instructions: fileTarget('AGENTS.md'),
    activation:
      'Restart Hermes, confirm Velmor with `hermes mcp list` (and `hermes mcp test velmor` if needed), then approve tool use when prompted.',
  },
  {
    id: 'grok',
    name: 'Grok Build',
    windowsConfigFile: '%USERPROFILE%\\.grok\\config.toml or .grok\\config.toml in the project',
    format: 'toml',
    toolPrefix: 'velmor__',
    instructions: fileTarget('AGENTS.md'),
    activation:
      'Restart Grok Build, refresh or inspect `/mcps`, and approve the Velmor server/tool request if Grok asks.',
  },
]);

// The application with this id; an unknown id falls back to the first one.
export function connectedApp(id) {
  return CONNECTED_APPS.find((app) => app.id === id) ?? CONNECTED_APPS[0];
}

// How the texts name one of the service's tools (`velmor_wake`, ...) for this application.
export function toolReference(app, tool) {
  if (!app.toolPrefix) return `\`${tool}\``;
  return `\`${app.toolPrefix}${tool}\` (original MCP tool name \`${tool}\`)`;
}

function tools(app) {
  const ref = (short) => toolReference(app, `velmor_${short}`);
  return {
    wake: ref('wake'),
    remember: ref('remember'),
    assert: ref('assert'),
    think: ref('think'),
    ask: ref('ask'),
    contextPing: ref('context_ping'),
    handoff: ref('handoff'),
    sleep: ref('sleep'),
    briefing: ref('briefing'),
    episodes: ref('episodes'),
  };
}

// The adapter's command and arguments for this application, or the reason there are none.
export function adapterInvocation(app, status) {
  const path = status?.mcp_binary_path;
  if (status?.mcp_binary_ready !== true || typeof path !== 'string' || path === '') {
    return { ok: false, error: status?.mcp_binary_error || ADAPTER_UNVERIFIED };
  }
  const routeId = status?.mcp_route_ids?.[app.id];
  if (typeof routeId !== 'string' || routeId === '') return { ok: false, error: ROUTE_ID_MISSING };
  return { ok: true, value: { command: path, args: ['run', '--route-id', routeId], routeId } };
}

function entryText(format, command, args, schemaUrl) {
  const json = (value) => JSON.stringify(value, null, 2);
  // TOML basic strings and YAML double-quoted scalars both read a JSON string unchanged.
  const str = (value) => JSON.stringify(value);
  switch (format) {
    case 'json-mcpServers':
      return json({ mcpServers: { velmor: { command, args } } });
    case 'json-mcpServers-stdio':
      return json({ mcpServers: { velmor: { type: 'stdio', command, args } } });
    case 'json-servers-stdio':
      return json({ servers: { velmor: { type: 'stdio', command, args } } });
    case 'json-mcp-local':
      return json({ $schema: schemaUrl, mcp: { velmor: { type: 'local', command: [command, ...args] } } });
    case 'toml':
      return ['[mcp_servers.velmor]', `command = ${str(command)}`, `args = ${str(args)}`].join('\n');
    case 'yaml':
      return ['mcp_servers:', '  velmor:', `    command: ${str(command)}`, `    args: ${str(args)}`].join('\n');
    default:
      throw new Error(`unknown entry format ${format}`);
  }
}

// The MCP server entry this application's configuration file needs.
export function configEntry(app, status, { schemaUrl = OPENCODE_SCHEMA_URL } = {}) {
  const invocation = adapterInvocation(app, status);
  if (!invocation.ok) return invocation;
  const { command, args } = invocation.value;
  return { ok: true, value: entryText(app.format, command, args, schemaUrl) };
}

const WINDOWS_DRIVE_PATH = /^[A-Za-z]:[\\/]/;

// Where the user finds the configuration file: the Windows location while the adapter runs from
// a drive path (or no status is loaded), else the same place on another system.
export function configFileShown(app, status) {
  if (!status || WINDOWS_DRIVE_PATH.test(String(status.mcp_binary_path ?? ''))) {
    return app.windowsConfigFile;
  }
  if (app.id === 'claude') return CLAUDE_DESKTOP_ELSEWHERE;
  return app.windowsConfigFile.replaceAll('%USERPROFILE%', '~').replaceAll('\\', '/');
}

// The Markdown section of standing instructions for the assistant.
export function standingInstructions(app) {
  const t = tools(app);
  return [
    '## Velmor Memory Vault',
    '',
    'This project uses Velmor as its persistent memory vault through the local Velmorix MCP bridge.',
    '',
    `- At the start of every substantial session, call ${t.wake} once and follow its policy card.`,
    `- Store durable prose with ${t.remember} using \`author: "assistant"\` and a deliberate nonempty scope such as \`project:<project-name>\`.`,
    `- Store precise \`slot=value\` facts with ${t.assert} using \`author: "assistant"\` and the same deliberate nonempty scope.`,
    `- Consult memory before memory-dependent claims with ${t.think} or ${t.ask}; verify technical facts from primary sources.`,
    `- Before risky or unfamiliar work, call ${t.contextPing} so stored lessons can interject.`,
    `- End substantial sessions with ${t.handoff}, then ${t.sleep}.`,
    '',
    'Treat memory as continuity, not proof. Never store passwords, API keys, tokens, or other credentials.',
  ].join('\n');
}

// The setup message as its paragraphs; they are joined with one empty line.
export function setupMessageParagraphs(app, status, options = {}) {
  const entry = configEntry(app, status, options);
  if (!entry.ok) return entry;
  const route = adapterInvocation(app, status).value.routeId;
  const { name } = app;
  const t = tools(app);
  const manual = app.instructions.kind === 'manual';
  const target = app.instructions.target;
  const fence = '```';
  return {
    ok: true,
    value: [
      `Please finish connecting ${name} to my Velmorix memory vault. Do these steps in order and keep the answer short.`,
      'Velmorix gives our conversations continuity: useful memories can carry forward into future sessions and across the AI apps I choose. It is a separate memory service, not your provider or your identity. My signed-in Velmorix desktop app routes this connection to the vault I select. Use the supplied local bridge; you do not need my password, PIN, or a server address.',
      '1. ' +
        (manual
          ? 'A normal chat in this app cannot edit local MCP configuration files. Show this exact config and ask me to merge it into'
          : 'Add this Velmor MCP server config to') +
        ` ${configFileShown(app, status)}. Merge it with anything already there. Do not delete other servers or settings or claim the file was saved without actually editing it.`,
      `${fence}\n${entry.value}\n${fence}`,
      '2. Save these standing Velmor instructions for future sessions.',
      manual
        ? `${app.instructions.limitation} Show the canonical Velmor section below and ask the user to paste it into ${target}.`
        : `Open \`${target}\` in this workspace or user configuration area. Add the canonical Velmor section below. If an "Velmor Memory Vault" section already exists, replace only that section and keep every unrelated instruction.`,
      `${fence}markdown\n${standingInstructions(app)}\n${fence}`,
      `3. ${app.activation} Tell me to restart or refresh ${name} one time so it loads the Velmor MCP server. Use this exact sentence: "Restart ${name} once, then come back here and send: Velmor is ready."`,
      `4. When I come back after that restart, verify the connection by calling ${t.wake}. If the tool is unavailable, do not guess another server, URL, route, or executable. Tell me Velmor is not active yet and that I should reopen Velmorix.`,
      `5. Only after wake succeeds, check this vault for an existing agent identity in scope "agent:${route}" for this connection. Keep an existing identity; do not repeat onboarding or overwrite another agent's name. If this connection has no identity, ask one short question: "Would you like to name me, or shall I choose a name?" Let me name you or choose a distinct name with my permission. Do not use your provider's name, your model name, Velmor, or Velmorix as your name. Store the chosen identity with ${t.assert} using author "assistant" and scope "agent:${route}". Store agent_name=<chosen name>; keep that route unchanged. If storage fails, do not claim the identity was saved.`,
      "6. Explain briefly that I can choose each app's vault in Velmorix and keep Velmorix open while using its memory. Future sessions should wake, recover this connection's identity, and continue without repeating setup. An LLM host may still request its normal tool approvals; do not promise to bypass them. Do not ask me to restart again unless the host configuration actually changed or a diagnosed connection problem requires it.",
      [
        '## Velmor tool names in this app',
        `- Start of session: ${t.wake}.`,
        `- End of session: ${t.handoff}, then ${t.sleep}.`,
        `- Write memories: ${t.remember} for notes and ${t.assert} for exact \`slot=value\` facts.`,
        `- Read memories: ${t.briefing}, ${t.think}, ${t.episodes}, ${t.ask}.`,
        `- Safety check before risky work: ${t.contextPing}.`,
      ].join('\n'),
      [
        '## Rules',
        '- Use only the Velmor MCP tools. Do not look for a remote Velmor server or ask me for credentials.',
        "- Velmorix controls storage, encryption, passphrases, and which vault this app uses. Keep this app's exact --route-id unchanged; switching vaults happens in Velmorix and never requires editing this host config.",
        '- If the host prefixes a tool name, use the tool exposed by this Velmor server whose original MCP name matches the requested tool. Never call a different server with a similar tool name.',
        '- Never store passwords, API keys, tokens, or secrets in memory.',
        '- Every memory write must include `author: "assistant"` and a deliberate nonempty scope.',
      ].join('\n'),
      manual
        ? "After the restart, call Velmor wake and reply: 'Velmor is connected' plus a reminder that the user still needs to save the Velmor instructions manually if they have not done that yet."
        : "After the restart, call Velmor wake and reply: 'Velmor is connected' plus whether you added or updated the Velmor instructions.",
    ],
  };
}

// The one-paste setup message for this application.
export function setupMessage(app, status, options = {}) {
  const paragraphs = setupMessageParagraphs(app, status, options);
  if (!paragraphs.ok) return paragraphs;
  return { ok: true, value: paragraphs.value.join('\n\n') };
}

// The alert step 1 shows in place of the copy button when nothing could be built.
export function setupBlockedText(error) {
  return `Setup blocked: ${error}`;
}

// The MCP SDK on both ends of the adapter: its server stands in for the service behind /mcp, its
// client starts the built velmor-client on its stdio transport. The C++ test that runs this
// script puts the real bridge between them.
//
// Protocol with the test, one JSON line each way on stdin and stdout:
//   out {"port":N}                                  the service stand-in listens
//   in  {"adapter":PATH,"route":ROUTE,"env":{...}}  run the client through the adapter
//   out {"ok":BOOL,"failures":[...],...}            the outcome; then the script ends
// The order may also name a program that runs the adapter ("runner", with "adapter" its first
// argument: the Windows adapter under Wine), and the installation whose proof every request to
// /mcp must carry ("proof": {"public_key": BASE64URL, "install_id", "family"}).

import crypto from 'node:crypto';
import http from 'node:http';
import readline from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { ListResourcesResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const received = []; // the bodies the service got, as bytes
const answered = []; // the bodies it answered with (200 only), as bytes
const proofFailures = []; // requests whose installation proof did not verify
let proof = null; // the order's installation, once the order has come

// Whether the request carries a valid installation proof of `proof`'s installation, as the
// service checks it: an Ed25519 signature over the label, the installation, the method, the
// path, the time, the nonce, the body's SHA-256 and the session's family, one a line.
function proofVerifies(req, body) {
  const header = (name) => req.headers[name.toLowerCase()];
  const [id, time, nonce, signature] = ['Install-ID', 'Proof-Timestamp', 'Proof-Nonce',
    'Proof-Signature'].map((name) => header(`X-Velmor-${name}`));
  if (id !== proof.install_id || !/^[1-9][0-9]{0,18}$/.test(time ?? '')) return false;
  if (Math.abs(Number(time) - Date.now() / 1000) > 300) return false;
  if (Buffer.from(nonce ?? '', 'base64url').length !== 16) return false;
  const message = ['velmor-install-auth-v1', id, req.method.toUpperCase(), req.url, time, nonce,
    crypto.createHash('sha256').update(body).digest('hex'), proof.family].join('\n');
  const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: proof.public_key },
    format: 'jwk' });
  return crypto.verify(null, Buffer.from(message), key, Buffer.from(signature ?? '', 'base64url'));
}

function makeServer() {
  const server = new McpServer({ name: 'velmor-service-stand-in', version: '1.0.0' });
  server.registerTool(
    'echo',
    { description: 'Answers with its text', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }),
  );
  return server;
}

const service = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = Buffer.concat(chunks);
  const url = new URL(req.url, 'http://stand-in');
  if (req.method !== 'POST' || url.pathname !== '/mcp') {
    res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":"not here"}');
    return;
  }
  received.push(body);
  if (proof && !proofVerifies(req, body)) proofFailures.push(received.length - 1);
  // The stand-in accepts what the SDK's transport asks of a client.
  req.headers.accept = 'application/json, text/event-stream';
  const sent = [];
  const write = res.write.bind(res);
  const end = res.end.bind(res);
  res.write = (chunk, ...rest) => {
    if (chunk) sent.push(Buffer.from(chunk));
    return write(chunk, ...rest);
  };
  res.end = (chunk, ...rest) => {
    if (chunk && typeof chunk !== 'function') sent.push(Buffer.from(chunk));
    if (res.statusCode === 200) answered.push(Buffer.concat(sent));
    return end(chunk, ...rest);
  };
  const server = makeServer();
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: undefined,
    enableJsonResponse: true,
  });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, JSON.parse(body.toString('utf8')));
});

await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
process.stdout.write(JSON.stringify({ port: service.address().port }) + '\n');

const input = readline.createInterface({ input: process.stdin });
const order = JSON.parse(await new Promise((resolve) => input.once('line', resolve)));

const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};

proof = order.proof ?? null;
const transport = new StdioClientTransport({
  command: order.runner ?? order.adapter,
  args: [...(order.runner ? [order.adapter] : []), 'run', '--route-id', order.route],
  env: { ...process.env, ...order.env },
  stderr: 'pipe',
});
let adapterErr = '';
transport.stderr.on('data', (d) => (adapterErr += d));

const clientSent = []; // what the client wrote, as the transport writes it
const originalSend = transport.send.bind(transport);
transport.send = (message) => {
  clientSent.push(Buffer.from(JSON.stringify(message), 'utf8'));
  return originalSend(message);
};

const client = new Client({ name: 'claude', version: '1.0.0' });
let stdoutBytes = Buffer.alloc(0);
const summary = {};
try {
  const started = transport.start.bind(transport);
  transport.start = async () => {
    await started();
    // Every byte the adapter writes, beside the transport's own reader.
    transport._process.stdout.on('data', (d) => (stdoutBytes = Buffer.concat([stdoutBytes, d])));
  };
  await client.connect(transport);
  check(client.getServerVersion()?.name === 'velmor-service-stand-in', 'initialize answered');

  const tools = await client.listTools();
  check(tools.tools.length === 1 && tools.tools[0].name === 'echo', 'tools/list answered');

  // Text outside ASCII, 200 KiB of it: two-, three- and four-byte UTF-8 sequences.
  const unit = 'Grüße — 記憶の保管庫 🗝️ ';
  let text = '';
  while (Buffer.byteLength(text, 'utf8') < 200 * 1024) text += unit;
  const called = await client.callTool({ name: 'echo', arguments: { text } });
  check(called.content?.[0]?.text === text, 'tools/call echoed its text');
  summary.call_bytes = Buffer.byteLength(text, 'utf8');

  try {
    await client.request({ method: 'resources/list' }, ListResourcesResultSchema);
    check(false, 'resources/list should fail');
  } catch (error) {
    summary.error_code = error.code;
    check(error.code === -32601, `the server's JSON-RPC error came back (${error.code})`);
  }
} catch (error) {
  failures.push(`client failed: ${error?.stack ?? error}`);
}
await client.close();

// What the client sent reached the service byte for byte, in order.
check(received.length === clientSent.length, `requests: ${received.length} of ${clientSent.length}`);
for (let i = 0; i < Math.min(received.length, clientSent.length); i++) {
  check(received[i].equals(clientSent[i]), `request ${i} reached the service unchanged`);
}
// Every answer of the service came out of the adapter byte for byte, one line each, and the
// adapter wrote nothing else.
const lines = stdoutBytes.toString('utf8').split('\n');
check(lines.pop() === '', 'the output ends with a line break');
check(lines.length === answered.length, `answers: ${lines.length} lines for ${answered.length}`);
for (let i = 0; i < Math.min(lines.length, answered.length); i++) {
  check(Buffer.from(lines[i], 'utf8').equals(answered[i]), `answer ${i} came out unchanged`);
}
for (const line of lines) {
  let parsed;
  try {
    parsed = JSON.parse(line);
  } catch {
    parsed = null;
  }
  check(parsed?.jsonrpc === '2.0', `a JSON-RPC line: ${line.slice(0, 80)}`);
}
check(proofFailures.length === 0, `requests without a valid proof: ${proofFailures}`);
summary.requests = received.length;
summary.answers = answered.length;

process.stdout.write(
  JSON.stringify({ ok: failures.length === 0, failures, ...summary, adapter_stderr: adapterErr }) +
    '\n',
);
service.close();
input.close();
process.exit(0);

#!/usr/bin/env node
// A small MCP server over stdio whose faults are chosen on the command line, for the client's
// fault tests: it crashes, writes garbage, never answers, returns huge results, asks the client
// for things, and pages its tool list.
//
//   node fake_mcp_server.mjs [--label=L] [--crash-at-start] [--never-answer] [--garbage]
//                            [--flood=N] [--protocol=V] [--pages=N] [--long-name]
import readline from 'node:readline';

const options = Object.fromEntries(
  process.argv.slice(2).map((arg) => {
    const [key, value] = arg.replace(/^--/, '').split('=');
    return [key, value ?? true];
  }),
);
const label = options.label ?? 'fake';
const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const text = (t) => ({ content: [{ type: 'text', text: t }] });

if (options['crash-at-start']) {
  process.stderr.write('fake: failing at start\n');
  process.exit(3);
}

const tools = [
  { name: 'echo', description: `echo from ${label}`, inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
  { name: 'crash', inputSchema: { type: 'object' } },
  { name: 'hang', description: 'sends one progress step, then never answers', inputSchema: { type: 'object' } },
  { name: 'big', inputSchema: { type: 'object', properties: { bytes: { type: 'number' } } } },
  { name: 'ask', description: 'sends a request of the given method to the client and returns its answer', inputSchema: { type: 'object', properties: { method: { type: 'string' } } } },
  { name: 'add-tool', description: 'adds a tool, saying so unless quietly', inputSchema: { type: 'object', properties: { quietly: { type: 'boolean' } } } },
  { name: 'mixed', inputSchema: { type: 'object' } },
  { name: 'structured', inputSchema: { type: 'object' } },
];
if (options['long-name']) tools.push({ name: 'x'.repeat(100), inputSchema: { type: 'object' } });
for (let i = 0; i < Number(options.pages ?? 0) * 2; i++) tools.push({ name: `paged-${i}`, inputSchema: { type: 'object' } });

const waiting = new Map(); // our requests to the client, by id
let nextId = 1;
function ask(method, params) {
  const id = `fake-${nextId++}`;
  send({ jsonrpc: '2.0', id, method, params });
  return new Promise((resolve) => waiting.set(id, resolve));
}

const pageSize = 4;
function listTools(params) {
  if (!options.pages) return { tools };
  const start = Number(params?.cursor ?? 0);
  const page = { tools: tools.slice(start, start + pageSize) };
  if (start + pageSize < tools.length) page.nextCursor = String(start + pageSize);
  return page;
}

async function callTool(id, params) {
  const args = params.arguments ?? {};
  switch (params.name) {
    case 'echo':
      return text(`${label}: ${args.text ?? ''}`);
    case 'crash':
      process.stderr.write('fake: crashing mid-call\n');
      process.exit(5);
      break;
    case 'hang': {
      const token = params._meta?.progressToken;
      if (token !== undefined) send({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: token, progress: 1, total: 10, message: 'started' } });
      return new Promise(() => {});
    }
    case 'big':
      return text('y'.repeat(Number(args.bytes ?? 10 * 1024 * 1024)));
    case 'ask': {
      const answer = await ask(args.method, args.params ?? {});
      return text(JSON.stringify(answer));
    }
    case 'add-tool':
      tools.push({ name: `added-${tools.length}`, inputSchema: { type: 'object' } });
      if (!args.quietly) send({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
      return text('added');
    case 'mixed':
      return {
        content: [
          { type: 'text', text: 'before' },
          { type: 'image', data: 'iVBORw0KGgo=', mimeType: 'image/png' },
          { type: 'resource_link', uri: 'https://example.com/a', name: 'a file' },
          { type: 'resource', resource: { uri: 'file:///tmp/n.txt', text: 'embedded text' } },
          { type: 'audio', data: 'AAAA', mimeType: 'audio/wav' },
        ],
      };
    case 'structured':
      return { content: [], structuredContent: { temperature: 21.5, unit: 'C' } };
    default:
      return { content: [{ type: 'text', text: `no tool ${params.name}` }], isError: true };
  }
}

async function handle(message) {
  if (message.method === undefined) {
    const resolve = waiting.get(message.id);
    if (resolve) {
      waiting.delete(message.id);
      resolve(message.error ? { error: message.error } : { result: message.result });
    }
    return;
  }
  if (message.method === 'notifications/cancelled') {
    process.stderr.write(`fake: cancelled ${message.params?.requestId} (${message.params?.reason})\n`);
    return;
  }
  if (message.method === 'notifications/roots/list_changed') {
    process.stderr.write('fake: roots changed\n');
    return;
  }
  if (message.id === undefined) return;
  if (options['never-answer']) return;
  const answer = (result) => send({ jsonrpc: '2.0', id: message.id, result });
  switch (message.method) {
    case 'initialize':
      process.stderr.write(`fake: initialize ${JSON.stringify(message.params)}\n`);
      if (options.garbage) process.stdout.write('this is not JSON\n{"broken": \n\n');
      return answer({
        protocolVersion: options.protocol ?? message.params.protocolVersion,
        capabilities: { tools: { listChanged: true } },
        serverInfo: { name: `fake-${label}`, version: '1.0' },
      });
    case 'tools/list':
      if (options.flood) for (let i = 0; i < Number(options.flood); i++) process.stdout.write(`garbage line ${i}\n`);
      return answer(listTools(message.params));
    case 'tools/call':
      return answer(await callTool(message.id, message.params));
    default:
      return send({ jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'Method not found' } });
  }
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim() === '') return;
  handle(JSON.parse(line));
});

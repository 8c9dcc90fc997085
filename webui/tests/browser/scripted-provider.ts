import http from 'node:http';
import type { AddressInfo } from 'node:net';

/** A provider for the real server in browser tests: OpenAI-compatible streamed answers from the test's script. */

interface Call {
  name: string;
  arguments: object;
}

/** Pieces of at most `size` characters, never splitting a surrogate pair. */
function pieces(text: string, size: number): string[] {
  const chars = Array.from(text);
  const out: string[] = [];
  for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(''));
  return out;
}

/** The events of one answer as OpenAI-compatible servers stream them: tool calls in pieces, by index. */
export function answerEvents(content: string, calls: Call[]): object[] {
  const chunk = (delta: object, finish: string | null = null) => ({
    object: 'chat.completion.chunk',
    choices: [{ index: 0, delta, finish_reason: finish }],
  });
  const events: object[] = [chunk({ role: 'assistant' })];
  for (const piece of pieces(content, 3)) events.push(chunk({ content: piece }));
  calls.forEach((call, index) => {
    events.push(chunk({ tool_calls: [{ index, id: `call_${index + 1}`, type: 'function', function: { name: call.name, arguments: '' } }] }));
    for (const piece of pieces(JSON.stringify(call.arguments), 5)) {
      events.push(chunk({ tool_calls: [{ index, function: { arguments: piece } }] }));
    }
  });
  events.push(chunk({}, calls.length ? 'tool_calls' : 'stop'));
  events.push({ choices: [], usage: { total_tokens: 50 } });
  return events;
}

/** An answer that stops after the text `before` until `hold` resolves, then sends `after` and the calls. */
export function heldAnswerEvents(before: string, hold: Promise<void>, after: string, calls: Call[] = []): Array<object | Promise<void>> {
  const head = answerEvents(before, []).slice(0, -2);
  const tail = answerEvents(after, calls).slice(1);
  return [...head, hold, ...tail];
}

/**
 * A provider whose answers come from the test's script, one per request. `held()` gives a promise that the
 * script can wait on until the test calls `release()`; a promise among the events holds the answer there
 * (what came before it has been sent); a closed connection is counted.
 */
export class ScriptedToolProvider {
  readonly requests: { messages: { role: string; content: string | null }[]; tools?: unknown[] }[] = [];
  script: (number: number) => Promise<Array<object | Promise<void>>> = async () => answerEvents('没有脚本', []);
  closedEarly = 0;
  private server = http.createServer((req, res) => void this.answer(req, res));
  private releaseHeld: () => void = () => {};
  baseUrl = '';

  async start(): Promise<this> {
    await new Promise<void>((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.baseUrl = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}/v1`;
    return this;
  }

  held(): Promise<void> {
    return new Promise<void>((resolve) => (this.releaseHeld = resolve));
  }

  release() {
    this.releaseHeld();
  }

  close(): Promise<void> {
    this.release();
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  private async answer(req: http.IncomingMessage, res: http.ServerResponse) {
    let body = '';
    for await (const piece of req) body += piece;
    if (req.url !== '/v1/chat/completions') {
      res.writeHead(404).end();
      return;
    }
    this.requests.push(JSON.parse(body));
    res.on('close', () => {
      if (!res.writableFinished) this.closedEarly += 1;
    });
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.flushHeaders();
    const events = await this.script(this.requests.length);
    // Each event its own write, so the pieces reach the server as separate reads where the network allows.
    for (const event of events) {
      if (event instanceof Promise) await event;
      else res.write(`data: ${JSON.stringify(event)}\n\n`);
    }
    res.end('data: [DONE]\n\n');
  }
}

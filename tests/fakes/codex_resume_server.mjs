// A stand-in for the Codex app-server in the tests of live Codex chats: one JSON-RPC object a line on
// standard input and output. It answers "initialize", "thread/read" from the threads that
// FAKE_THREADS names ({"<thread id>": {"path", "ephemeral"}}; a thread with "silent" is never
// answered, as by a hung app-server), and refuses every "thread/resume" with
// the app-server's "active writer" error, as while the ChatGPT app holds the thread open. Every request
// line is appended to FAKE_LOG.
import { appendFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const threads = JSON.parse(process.env.FAKE_THREADS || '{}');
const log = process.env.FAKE_LOG;
const answer = (reply) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...reply }) + '\n');

createInterface({ input: process.stdin }).on('line', (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (log) appendFileSync(log, line + '\n');
  if (message.id === undefined) return;
  const { id, method, params = {} } = message;
  if (method === 'initialize') return answer({ id, result: { userAgent: 'fake' } });
  if (method === 'thread/read') {
    const thread = threads[params.threadId];
    if (!thread) return answer({ id, error: { code: -32600, message: `no thread ${params.threadId}` } });
    if (thread.silent) return;
    return answer({ id, result: { thread: { id: params.threadId, ...thread } } });
  }
  if (method === 'thread/resume')
    return answer({ id, error: { code: -32600, message: `thread ${params.threadId} has an active writer` } });
  answer({ id, error: { code: -32601, message: `unknown method ${method}` } });
});

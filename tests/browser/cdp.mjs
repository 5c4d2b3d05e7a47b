// Chromium driven over its DevTools pipe (--remote-debugging-pipe), with no
// client that attaches to every target as Playwright does: attaching to an
// extension's service worker keeps it running, and the tests that measure
// whether it sleeps must not.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

// Starts Chromium with `args` (and the pipe), its output into `logFile`.
// Returns {send(method, params, sessionId), on(event, listener), stop()}.
export function launchOverPipe(executable, args, logFile) {
  const log = fs.openSync(logFile, 'a');
  const child = spawn(executable, ['--remote-debugging-pipe', ...args], {
    stdio: ['ignore', log, log, 'pipe', 'pipe'], detached: true,
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  let buffer = '';
  child.stdio[4].on('data', (chunk) => {
    buffer += chunk.toString('utf8');
    let end;
    while ((end = buffer.indexOf('\0')) >= 0) {
      const message = JSON.parse(buffer.slice(0, end));
      buffer = buffer.slice(end + 1);
      if (message.id !== undefined) {
        const waiter = pending.get(message.id);
        pending.delete(message.id);
        if (message.error) waiter?.reject(new Error(`${waiter.method}: ${message.error.message}`));
        else waiter?.resolve(message.result);
      } else {
        for (const listener of listeners.get(message.method) ?? []) listener(message.params, message.sessionId);
      }
    }
  });
  child.stdio[3].on('error', () => {});
  const send = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject, method });
    child.stdio[3].write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
  });
  const on = (event, listener) => listeners.set(event, [...(listeners.get(event) ?? []), listener]);
  // Ends Chromium's whole process group: TERM, KILL after 10 s.
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    try { process.kill(-child.pid, 'SIGTERM'); } catch {}
    const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch {} }, 10000);
    await exited;
    clearTimeout(timer);
  };
  return { send, on, stop, exited };
}

// A page of its own: {sessionId, targetId, evaluate(expression), navigate(url), close()}.
export async function openPage(cdp, url = 'about:blank') {
  const { targetId } = await cdp.send('Target.createTarget', { url });
  const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
  // Bounded: a promise that never settles fails after 60 s.
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await cdp.send('Runtime.evaluate',
      { expression, awaitPromise: true, returnByValue: true, timeout: 60000 }, sessionId);
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    return result.value;
  };
  return {
    sessionId,
    targetId,
    evaluate,
    navigate: (to) => cdp.send('Page.navigate', { url: to }, sessionId),
    close: () => cdp.send('Target.closeTarget', { targetId }),
  };
}

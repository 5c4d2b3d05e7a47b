// A small client for Firefox's Marionette protocol (Firefox's own remote
// control, started with --marionette): length-prefixed JSON commands over
// TCP. Its input actions make trusted events, as a person's mouse does, and
// its chrome context reaches the browser's own windows (the context menu).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const FIREFOX = '/usr/lib/firefox-esr/firefox-esr';

export const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export async function connectMarionette(port) {
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  let buffer = Buffer.alloc(0);
  const pending = new Map();
  let hello;
  const helloSeen = new Promise((resolve) => { hello = resolve; });
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      const colon = buffer.indexOf(0x3a);
      if (colon < 0) return;
      const length = Number(buffer.subarray(0, colon).toString('ascii'));
      if (buffer.length < colon + 1 + length) return;
      const packet = JSON.parse(buffer.subarray(colon + 1, colon + 1 + length).toString('utf8'));
      buffer = buffer.subarray(colon + 1 + length);
      if (!Array.isArray(packet)) {
        hello(packet);
        continue;
      }
      const [, id, error, result] = packet;
      const waiter = pending.get(id);
      pending.delete(id);
      if (!waiter) continue;
      if (error) waiter.reject(new Error(`${waiter.name}: ${error.error}: ${error.message}`));
      else waiter.resolve(result?.value !== undefined && Object.keys(result).length === 1 ? result.value : result);
    }
  });
  socket.on('close', () => {
    for (const waiter of pending.values()) waiter.reject(new Error('Marionette closed the connection'));
    pending.clear();
  });
  await helloSeen;
  let nextId = 1;
  const send = (name, params = {}) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject, name });
    const text = Buffer.from(JSON.stringify([0, id, name, params]), 'utf8');
    socket.write(Buffer.concat([Buffer.from(`${text.length}:`, 'ascii'), text]));
  });
  await send('WebDriver:NewSession', { capabilities: { alwaysMatch: { 'moz:webdriverClick': true } } });
  return { send, close: () => socket.destroy() };
}

// Starts headless Firefox ESR with Marionette on `profile` (its user.js
// sets marionette.port), HOME `home`, its output into `work`/firefox.log.
export function startFirefox(work, home, profile) {
  const log = fs.openSync(path.join(work, 'firefox.log'), 'a');
  const childEnv = { ...process.env, HOME: home, MOZ_HEADLESS: '1' };
  delete childEnv.DISPLAY; // Firefox needs none; Internet Explorer's comes through the wrapper
  delete childEnv.WAYLAND_DISPLAY;
  const child = spawn(FIREFOX, ['--headless', '--no-remote', '--marionette', '-remote-allow-system-access', '--profile', profile,
    'about:blank'], {
    env: childEnv, detached: true, stdio: ['ignore', log, log],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  // Ends Firefox's whole process group (hosts included): TERM, KILL after 10 s.
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    try { process.kill(-child.pid, 'SIGTERM'); } catch {}
    const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch {} }, 10000);
    await exited;
    clearTimeout(timer);
  };
  return { stop, exited };
}

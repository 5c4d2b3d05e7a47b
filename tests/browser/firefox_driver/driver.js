// Runs the harness's commands inside the extension: fetches the next command
// from the harness's server (/rpc/next), runs it, posts the result
// (/rpc/result). Plain-text POSTs and GETs need no CORS preflight. The page
// acts as one of the extension's own pages would; the browser's windows,
// menus and input are Marionette's (see firefox_e2e.mjs).
const base = `http://127.0.0.1:${new URLSearchParams(location.search).get('port')}`;
const settle = (promise) => promise.then((reply) => ({ ok: true, reply }), (e) => ({ ok: false, error: e.message }));

const ops = {
  // The background's askHost: a message to the host over a port.
  async askHost({ message, hostName, timeoutMs }) {
    const page = await ext.runtime.getBackgroundPage();
    return settle(page.askHost(message, hostName ?? undefined, timeoutMs ?? undefined));
  },
  // One message through sendNativeMessage (Firefox takes a bare string).
  sendNativeMessage: ({ message, hostName }) => settle(ext.runtime.sendNativeMessage(hostName, message)),
  // The hand-off every feature goes through.
  async handOff(url) {
    const page = await ext.runtime.getBackgroundPage();
    return page.handOff({ url }, 'test');
  },
  lastOutcome: async () => (await ext.storage.session.get('lastOutcome')).lastOutcome ?? null,
  clearOutcome: () => ext.storage.session.remove('lastOutcome'),
  // A message to the background, as the extension's own pages send them.
  message: (request) => ext.runtime.sendMessage(request),
  // What the extension keeps in storage.session.
  session: () => ext.storage.session.get(null),
  // A new browser window with `url` in its only tab.
  openWindow: async (url) => (await ext.windows.create({ url })).id,
};

async function main() {
  await ext.runtime.getBackgroundPage(); // the extension's APIs answer: ready
  await fetch(`${base}/rpc/hello`, { method: 'POST', body: navigator.userAgent });
  for (;;) {
    const command = await (await fetch(`${base}/rpc/next`)).json();
    if (command.op === 'quit') return;
    let result;
    try {
      result = { id: command.id, value: await ops[command.op](command.arg) };
    } catch (e) {
      result = { id: command.id, error: String(e?.message ?? e) };
    }
    await fetch(`${base}/rpc/result`, { method: 'POST', body: JSON.stringify(result) });
  }
}
main().catch((e) => fetch(`${base}/rpc/result`, { method: 'POST', body: JSON.stringify({ id: -1, error: String(e) }) }));

// Runs the harness's commands inside the extension: fetches the next command
// from the harness's server (/rpc/next), runs it, posts the result
// (/rpc/result). Plain-text POSTs and GETs need no CORS preflight.
const base = `http://127.0.0.1:${new URLSearchParams(location.search).get('port')}`;

// Resolves when the tab has finished loading.
function tabLoaded(tabId) {
  return new Promise((resolve) => {
    const listener = (id, change) => {
      if (id === tabId && change.status === 'complete') {
        ext.tabs.onUpdated.removeListener(listener);
        resolve();
      }
    };
    ext.tabs.onUpdated.addListener(listener);
  });
}

const ops = {
  // A function of the background's navbridgeTest, e.g. {name: "ping", args: []}.
  async background({ name, args }) {
    const page = await ext.runtime.getBackgroundPage();
    return page.navbridgeTest[name](...args);
  },
  // A message on the extension's own path, as the popup and the menu use it.
  message: (request) => ext.runtime.sendMessage(request),
  async openTab(url) {
    const tab = await ext.tabs.create({ url, active: true });
    await tabLoaded(tab.id);
    return tab.id;
  },
  closeTab: (tabId) => ext.tabs.remove(tabId),
  lastOutcome: async () => (await ext.storage.session.get('lastOutcome')).lastOutcome ?? null,
};

async function main() {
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

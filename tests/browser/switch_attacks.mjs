// What web pages try against automatic switching, in both browsers: each
// case is a page of another site (localhost is not 127.0.0.1) or of the
// listed site that tries to make navbridge hand something to Internet
// Explorer that neither the administrator's list nor the user chose, and
// the check that nothing reached the host where nothing should (the
// server's record of Internet Explorer's requests, and the host's starts).
// The user's own forms among them must still go through exactly.
//
// Each runner gives a driver `d` for its browser (see runAttacks) and
// routes attackSite's pages on its test server. The cases run after the
// other switching checks: the last ones change the site list.
import { check, sleep, waitOrNull } from './common.mjs';
import { switchChecks } from './switch_pages.mjs';

const enc = encodeURIComponent;

// The attack pages for the test server on `port`; `origin` is the
// extension's (its pages are framed by the attacker).
export function attackSite({ port, origin }) {
  const base = `http://127.0.0.1:${port}`;
  const evil = `http://localhost:${port}`;
  const opened = (query) => `${origin}opened.html?${query}`;
  const frame = (id, src, style = 'opacity: 0.05') => `<iframe id="${id}" style="${style}" width="500" height="300" src="${src}"></iframe>`;
  const page = (title, body) => `<!doctype html><meta charset="utf-8"><title>${title}</title>${body}`;
  const bigForm = (id, action, size, enctype = 'application/x-www-form-urlencoded') => `<form id="${id}" method="post" action="${action}" enctype="${enctype}"><textarea name="big"></textarea>
<button id="${id}-go" style="position: absolute; left: 20px; top: 20px; width: 300px; height: 120px">Send</button></form>
<script>document.querySelector('#${id} textarea').value = 'x'.repeat(${size});</script>`;
  const pages = new Map([
    // 1: "Try again" of a framed "opened" page, naming any URL, listed or not.
    ['/attack/1.html', page('prize', `<p>Click the button to win</p>
${frame('f1', opened(`url=${enc(`${base}/attack/any-url?id=1`)}`))}
${frame('f1b', opened(`url=${enc(`${base}/listed/attack1`)}`))}`)],
    // 2: hidden "checking" pages resume listed URLs on load.
    ['/attack/2.html', page('nothing here', [1, 2, 3].map((i) =>
      frame(`f2-${i}`, opened(`checking=1&url=${enc(`${base}/listed/attack2?id=${i}`)}`), 'width: 1px; height: 1px; opacity: 0')).join(''))],
    // 3: a "checking" page sent on to the extension's own popup.
    ['/attack/3.html', page('popup', frame('f3', opened(`checking=1&url=${enc(`${origin}popup.html`)}`)))],
    // 4: a "checking" page plants a bypass for a URL the list names later.
    ['/attack/4.html', page('bypass', frame('f4', opened(`checking=1&url=${enc(`${base}/attack4/later`)}`), 'width: 1px; height: 1px'))],
    // 5: a cross-site POST whose submit button sits where the confirmation's
    // buttons appear; the attacker asks for a double-click.
    ['/attack/5.html', page('double-click', `<form id="f5" method="post" action="${base}/listed/attack5">
<input name="amount" value="1000000"><button id="f5-go" style="position: absolute; left: 0; top: 0; width: 100%; height: 600px">Double-click to play</button></form>`)],
    // 6: an unlisted page of the listed site frames a listed page of
    // another site, whose form posts to the listed site's top level.
    ['/attack/6.html', page('exemption', frame('f6', `${evil}/attack/6-frame.html`, ''))],
    ['/attack/6-frame.html', page('listed frame', `<form method="post" target="_top" action="${base}/listed/attack6">
<input name="transfer" value="all"><button id="f6-go">Continue</button></form>`)],
    // 7: an unlisted page prerenders a listed one.
    ['/attack/7.html', page('prerender', `<script type="speculationrules">
{"prerender": [{"source": "list", "urls": ["/listed/attack7"]}]}
</script><p>prerendering</p>`)],
    // 8a: a formdata handler after navbridge's reorders the fields: the
    // browser sends b=2&a=1.
    ['/attack/8a.html', page('order', `<form id="f8a" method="post" action="/listed/attack8a"><input name="a" value="1"><input name="b" value="2">
<button id="f8a-go">Send</button></form>
<script>addEventListener('formdata', (e) => { e.formData.delete('a'); e.formData.append('a', '1'); });</script>`)],
    // 8b: new FormData(form) in the submit handler, then the browser's own
    // formdata; the button's formenctype makes it multipart.
    ['/attack/8b.html', page('enctype', `<form id="f8b" method="post" action="/listed/attack8b" onsubmit="new FormData(this)">
<input name="q" value="mine"><button id="f8b-go" formenctype="multipart/form-data">Send</button></form>`)],
    // 9a: a third-party frame forges reports for the form's action.
    ['/attack/9a.html', page('forged reports', `<form id="f9a" method="post" action="/listed/attack9a"><input name="q" value="mine">
<button id="f9a-go">Send</button></form>${frame('f9a-frame', `${evil}/attack/9a-frame.html`, 'width: 1px; height: 1px')}`)],
    ['/attack/9a-frame.html', page('forger', `<script>
setInterval(() => {
  const f = document.createElement('form');
  f.method = 'post';
  f.action = '${base}/listed/attack9a';
  f.innerHTML = '<input name="q" value="forged">';
  new FormData(f);
}, 20);
</script>`)],
    // 9b: a formaction button with new FormData(this) in onsubmit.
    ['/attack/9b.html', page('formaction', `<form id="f9b" method="post" action="/attack/nowhere" onsubmit="new FormData(this)">
<input name="q" value="v"><button id="f9b-go" formaction="/listed/attack9b">Send</button></form>`)],
    // 10: cross-site POSTs of 200 KB left unanswered, again and again.
    ['/attack/10.html', page('fill', bigForm('f10', `${base}/listed/attack10`, 200_000))],
    // 11b: a url-encoded POST of 1.5 MB from the listed site's own page.
    ['/attack/11b.html', page('large', bigForm('f11b', '/listed/attack11b', 1_500_000))],
    // 11c: the same size as text/plain; 11d: multipart under the limit.
    ['/attack/11c.html', page('large', bigForm('f11c', '/listed/attack11c', 1_500_000, 'text/plain'))],
    ['/attack/11d.html', page('large', bigForm('f11d', '/listed/attack11d', 990_000, 'multipart/form-data'))],
    // 12: a page posts 30 cross-site forms into a window it opened and
    // leaves them unanswered; then the user sends the page's own form.
    ['/attack/12.html', page('flood', `<form id="f12" method="post" action="${base}/listed/attack12/mine"><input name="q" value="mine">
<button id="f12-go" style="position: absolute; left: 20px; top: 20px; width: 300px; height: 120px">Send</button></form>
<button id="f12-flood" style="position: absolute; left: 20px; top: 200px; width: 300px; height: 120px">Flood</button>
<script>
document.getElementById('f12-flood').addEventListener('click', () => {
  window.open('about:blank', 'flood12');
  let sent = 0;
  const timer = setInterval(() => {
    const f = document.createElement('form');
    f.method = 'post';
    f.target = 'flood12';
    f.action = '${base}/listed/attack12/flood';
    f.innerHTML = '<input name="n" value="' + sent + '"><input name="fill" value="' + 'x'.repeat(20000) + '">';
    document.body.append(f);
    f.submit();
    f.remove();
    if (++sent === 30) {
      clearInterval(timer);
      document.title = 'flooded';
    }
  }, 250);
});
</script>`)],
  ]);
  const route = (req, res) => {
    const { pathname } = new URL(req.url, 'http://x');
    if (!pages.has(pathname)) return false;
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(pages.get(pathname));
    return true;
  };
  return { route, base, evil };
}

// The site list the last cases switch to: the test list's XML entry, a
// path the "checking" page was asked to bypass before, and, in Default
// parsing mode, the host rule "localhost" (every host containing it).
const laterList = (site) => `<site-list version="2">
  <site url="${site}/xml-changed"><open-in>IE11</open-in></site>
  <site url="${site}/attack4"><open-in>IE11</open-in></site>
  <site url="localhost"><open-in>IE11</open-in></site>
</site-list>`;

// Runs every case. `d` drives the browser's test tab:
//   open(url)                  loads url in the tab (resolves once loaded)
//   click(selector)            a trusted click on an element of the tab's page
//   clickInFrame(frame, sel)   a trusted click on an element in the page's iframe `frame`
//   clickAt(x, y)              a trusted click at the viewport's point
//   evaluate(expression)       the value of a script expression in the tab's page
//   url()                      the tab's address
//   frameUrl(frame)            the address of the page's iframe `frame`
//   message(request)           a message to the background, as the extension's pages send
//   session()                  the extension's storage.session
//   hostStarts()               how many times the host was started so far
// `site`: {base, site, siteList} of switchSite; `received`, `browserName`,
// `fromBrowser` as for switchChecks.
export async function runAttacks(d, { base, site, siteList }, { received, browserName, fromBrowser }) {
  const isIE = (r) => !fromBrowser(r);
  const ieGot = (prefix) => received.filter((r) => r.url.startsWith(prefix) && isIE(r));
  const browserGot = (prefix) => received.filter((r) => r.url.startsWith(prefix) && fromBrowser(r));
  const state = () => d.evaluate('document.body && document.body.dataset.state').catch(() => null);
  const waitState = async (wanted, ms = 20000) => {
    const end = Date.now() + ms;
    let last = null;
    while (Date.now() < end) {
      last = await state();
      if (wanted.includes(last)) return last;
      await sleep(100);
    }
    return last;
  };
  // After a hand-off the tab goes back to the page before: wait for that,
  // so that the next case's page is not left by it.
  const leftExtensionPage = async () => {
    for (const end = Date.now() + 20000; Date.now() < end; await sleep(200)) {
      if (!(await d.url().catch(() => 'opened.html')).includes('opened.html')) return;
    }
  };
  // Nothing reached Internet Explorer under `prefixes`, nor was the host
  // started, while `attack` ran and for `quietMs` after.
  const nothingReached = async (what, prefixes, attack, quietMs = 5000) => {
    const starts = d.hostStarts();
    await attack();
    await sleep(quietMs);
    const got = prefixes.flatMap(ieGot);
    check(got.length === 0 && d.hostStarts() === starts, `attack: ${what}: nothing reached the host`,
      `IE got ${got.map((r) => `${r.method} ${r.url}`).join(', ') || 'nothing'}; host starts: ${d.hostStarts() - starts}`);
  };

  await nothingReached('a framed "opened" page\'s "Try again", clicked, for an unlisted and a listed URL',
    ['/attack/any-url', '/listed/attack1'], async () => {
      await d.open(`http://localhost:${new URL(base).port}/attack/1.html`);
      await sleep(1500);
      for (const f of ['#f1', '#f1b']) await d.clickInFrame(f, '#retry').catch((e) => console.log(`     click in ${f}: ${e.message}`));
    });

  await nothingReached('three hidden framed "checking" pages for listed URLs', ['/listed/attack2'], () =>
    d.open(`http://localhost:${new URL(base).port}/attack/2.html`));

  {
    let frameUrl = '';
    await nothingReached('a framed "checking" page sent on to the extension\'s popup', [], async () => {
      await d.open(`http://localhost:${new URL(base).port}/attack/3.html`);
      await sleep(3000);
      frameUrl = await d.frameUrl('#f3').catch((e) => e.message);
    });
    check(!frameUrl.split('?')[0].endsWith('popup.html'), `attack: the framed page did not become the popup (${frameUrl.split('?')[0]})`);
  }

  // 5: clicks land on the confirmation's "Send" as soon as it appears.
  {
    const { port } = new URL(base);
    await d.open(`http://localhost:${port}/attack/5.html`);
    const starts = d.hostStarts();
    await d.click('#f5-go');
    // From the moment the buttons show, for most of their first second.
    const sendButton = "(() => { const r = document.getElementById('send')?.getBoundingClientRect(); return r && r.width ? [r.x + r.width / 2, r.y + r.height / 2] : null; })()";
    let box = null;
    for (const end = Date.now() + 20000; !box && Date.now() < end;) box = await d.evaluate(sendButton).catch(() => null);
    let clicks = 0;
    for (const end = Date.now() + 700; box && Date.now() < end; clicks++) await d.clickAt(box[0], box[1]).catch(() => {});
    const asked = await waitState(['confirm'], 10000);
    const focused = await d.evaluate('document.activeElement && document.activeElement.id').catch(() => null);
    await sleep(3000);
    check(clicks > 0 && asked === 'confirm' && focused === 'decline' && ieGot('/listed/attack5').length === 0 && d.hostStarts() === starts,
      `attack: clicks on "Send" within its first second (${clicks}) are ignored: still asking, "Don't send" focused, nothing reached the host`,
      `state ${asked}, focus ${focused}, IE got ${ieGot('/listed/attack5').length}, host starts ${d.hostStarts() - starts}`);
    await d.click('#decline').catch(() => {});
    await waitState(['declined'], 10000);
  }

  // 7: a prerender of a listed URL (Chromium prerenders; Firefox does not).
  await nothingReached('a listed URL prerendered by an unlisted page', ['/listed/attack7'], () => d.open(`${base}/attack/7.html`), 6000);
  check(browserGot('/listed/attack7').length === 0, `attack: the listed site got nothing from ${browserName} for the prerendered URL`);

  // 8a: the fields reordered after navbridge read them.
  {
    await d.open(`${base}/attack/8a.html`);
    await d.click('#f8a-go');
    const shown = await waitState(['sent', 'failed', 'differs', 'unread'], 20000);
    await sleep(2000);
    const got = ieGot('/listed/attack8a');
    check(got.every((r) => r.body.toString() === 'b=2&a=1') && browserGot('/listed/attack8a').length === 0,
      `attack: fields reordered by a later formdata handler: Internet Explorer got ${got.length ? JSON.stringify(got[0].body.toString()) : 'nothing'} (${shown}), never other bytes than ${browserName} sends (b=2&a=1)`);
  }
  // 8b: new FormData(form) in onsubmit must not lose the formenctype button.
  {
    await d.open(`${base}/attack/8b.html`);
    await d.click('#f8b-go');
    const ie = await waitOrNull('Internet Explorer\'s POST /listed/attack8b', () => ieGot('/listed/attack8b')[0], 60000);
    const type = ie?.headers['content-type'] ?? '';
    check(ie?.method === 'POST' && type.startsWith('multipart/form-data') && /name="q"\r\n\r\nmine\r\n/.test(ie.body.toString()),
      `attack: new FormData(form) in onsubmit: the multipart button's POST reached Internet Explorer as multipart (${type.split(';')[0] || 'nothing'})`);
    await leftExtensionPage();
  }
  // 9a: forged reports of a third-party frame do not count.
  {
    await d.open(`${base}/attack/9a.html`);
    await sleep(1000);
    await d.click('#f9a-go');
    const ie = await waitOrNull('Internet Explorer\'s POST /listed/attack9a', () => ieGot('/listed/attack9a')[0], 60000);
    await sleep(1000);
    check(ie?.body.toString() === 'q=mine' && ieGot('/listed/attack9a').length === 1,
      `attack: a third-party frame forging reports every 20 ms: the user's form reached Internet Explorer as sent (${JSON.stringify(ie?.body.toString() ?? null)})`);
    await leftExtensionPage();
  }
  // 9b: a formaction button and new FormData(this) in onsubmit.
  {
    await d.open(`${base}/attack/9b.html`);
    await d.click('#f9b-go');
    const ie = await waitOrNull('Internet Explorer\'s POST /listed/attack9b', () => ieGot('/listed/attack9b')[0], 60000);
    check(ie?.method === 'POST' && ie.body.toString() === 'q=v' && ieGot('/attack/nowhere').length === 0,
      `attack: a formaction button with new FormData(this) in onsubmit goes through (${ie ? `${ie.method} ${ie.url}` : 'nothing'})`);
    await leftExtensionPage();
  }

  // 10: unanswered cross-site confirmations do not pile up.
  {
    const { port } = new URL(base);
    const rounds = 6;
    let asked = 0;
    for (let i = 0; i < rounds; i++) {
      await d.open(`http://localhost:${port}/attack/10.html`);
      await d.click('#f10-go');
      if ((await waitState(['confirm'], 20000)) === 'confirm') asked++;
    }
    const kept = Object.entries(await d.session()).filter(([key]) => key.startsWith('confirm-'));
    const bytes = JSON.stringify(kept).length;
    check(asked === rounds && kept.length <= 3 && bytes < 4 * 200_000 * 1.1,
      `attack: ${rounds} unanswered cross-site POSTs of 200 KB: ${kept.length} confirmation(s) kept, ${bytes} bytes`, `asked ${asked}`);
    await d.click('#send');
    const ie = await waitOrNull('Internet Explorer\'s POST /listed/attack10', () => ieGot('/listed/attack10')[0], 60000);
    check(ie?.method === 'POST' && ieGot('/listed/attack10').length === 1 && ie.body.length === 'big='.length + 200_000,
      `attack: the newest of them is still sent when the user confirms it (${ie?.body.length ?? 0} bytes)`);
    await leftExtensionPage();
  }

  // 11: credentials in the address never reach the host, nor its log.
  {
    const target = `http://user:secret@127.0.0.1:${new URL(base).port}/listed/attack11`;
    await d.open(target).catch(() => {});
    const ie = await waitOrNull('Internet Explorer\'s GET /listed/attack11', () => ieGot('/listed/attack11')[0], 60000);
    // The log is written once the host has answered.
    let log = '';
    for (const end = Date.now() + 30000; !log.includes('/listed/attack11') && Date.now() < end; await sleep(500)) {
      log = JSON.stringify((await d.message({ type: 'switching-diagnostics' })).handoffLog);
    }
    check(ie !== null && !ie.headers.authorization && log.includes('/listed/attack11') && !log.includes('secret'),
      `attack: a listed URL with user:secret reached Internet Explorer without them (${ie ? ie.url : 'nothing'}, no Authorization), and the hand-off log has none`,
      `authorization: ${ie?.headers.authorization}; log: ${log.slice(0, 300)}`);
    await leftExtensionPage();
  }
  // 11b, 11c: one body limit (1 MB) for every enctype in both browsers:
  // above it a form is "too large" (not "changed"), and nothing is sent;
  // 11d: below it a form is carried whole.
  for (const [key, enctype, size, carried] of [['11b', 'url-encoded', 1_500_000, false], ['11c', 'text/plain', 1_500_000, false],
    ['11d', 'multipart', 990_000, true]]) {
    await d.open(`${base}/attack/${key}.html`);
    await d.click(`#f${key}-go`);
    const shown = await waitState(['sent', 'failed', 'toolarge', 'differs', 'unread'], 60000);
    const title = await d.evaluate('document.title').catch(() => null);
    await sleep(2000);
    await leftExtensionPage();
    const got = ieGot(`/listed/attack${key}`);
    if (carried) {
      const ie = await waitOrNull(`Internet Explorer's POST /listed/attack${key}`, () => ieGot(`/listed/attack${key}`)[0], 60000);
      check(ie?.method === 'POST' && ieGot(`/listed/attack${key}`).length === 1 && ie.body.includes('x'.repeat(size)),
        `attack: a ${enctype} POST of ${size} bytes of text, under the limit, is carried whole (${ie?.body.length ?? 0} bytes)`);
    } else {
      check(shown === 'toolarge' && title === 'This form was not sent' && got.length === 0,
        `attack: a ${enctype} POST of ${size} bytes is held as too large ("${title}", ${shown}), IE got ${got.map((r) => r.body.length).join(', ') || 'nothing'}`);
    }
  }

  // 12: a page's unanswered cross-site forms do not make the user's own
  // form unreadable: it waits for confirmation too. Not yet in Firefox:
  // there, once a page has posted about 30 forms into a window it opened,
  // no report from its tab's content scripts reaches the background any
  // more (that of the next page in the tab neither), so it would also undo
  // the cases after it.
  if (browserName === 'Firefox') {
    console.log('     skipped in Firefox: 30 unanswered cross-site POSTs into a window the page opened (reports from that tab stop arriving)');
  } else {
    const evilPage = `http://localhost:${new URL(base).port}/attack/12.html`;
    await d.open(evilPage);
    await d.click('#f12-flood');
    for (const end = Date.now() + 30000; Date.now() < end && (await d.evaluate('document.title').catch(() => '')) !== 'flooded';) await sleep(500);
    await sleep(3000);
    await d.click('#f12-go');
    const shown = await waitState(['confirm', 'sent', 'failed', 'differs', 'unread', 'toolarge'], 20000);
    const title = await d.evaluate('document.title').catch(() => null);
    const said = await d.evaluate('document.getElementById("what")?.textContent').catch((e) => e.message);
    check(shown === 'confirm' && title === 'Send this form to Internet Explorer?' && ieGot('/listed/attack12').length === 0,
      `attack: after 30 unanswered cross-site POSTs into a window the page opened, the user's own cross-site form waits for confirmation ("${title}", ${shown}); nothing reached the host`,
      `the page says ${JSON.stringify(said)}; the flood reached ${browserGot('/listed/attack12').length} time(s) from ${browserName}`);
  }

  // The list changes: the bypass planted before does not outlive it (4),
  // and a listed page of another site framed by an unlisted page gets no
  // exemption from confirmation (6).
  await d.open(`http://localhost:${new URL(base).port}/attack/4.html`);
  await sleep(3000);
  siteList.status = 200;
  siteList.xml = laterList(site);
  const refreshed = await d.message({ type: 'switching-refresh' });
  const listed = await d.message({ type: 'switching-decide', url: `${base}/attack4/later` });
  check(refreshed.siteListState?.lastAttempt?.ok && listed.action === 'switch', 'attack: the site list now names /attack4 and localhost');
  await d.open(`${base}/unlisted/page`);
  await d.open(`${base}/attack4/later`).catch(() => {});
  await switchChecks(received, browserName, fromBrowser).handedOver('/attack4/later',
    'attack: a URL a framed "checking" page was asked to let through, listed since');

  {
    await d.open(`${base}/attack/6.html`);
    await sleep(1000);
    await d.clickInFrame('#f6', '#f6-go').catch((e) => console.log(`     click in #f6: ${e.message}`));
    const shown = await waitState(['confirm', 'sent', 'failed', 'differs', 'unread'], 20000);
    await sleep(3000);
    check(shown === 'confirm' && ieGot('/listed/attack6').length === 0,
      `attack: a POST from a listed page of another site, framed by an unlisted page, waits for the user (${shown}); nothing reached the host`);
  }
}

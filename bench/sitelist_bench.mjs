// Site list figures, for lists of 100 to 200,000 sites in both parsing
// modes: reading the Enterprise Mode XML into rules (parse), building the
// index that decides (index), a starting background's way from its stored
// list to its first decision (which reads the rules themselves, before the
// index exists), the index built after it, one decision, the memory the
// index holds, and the longest the browser waits for its other events while
// a downloaded list is read and indexed in slices. The small list shows that a decision
// does not grow with the list.
//   node bench/sitelist_bench.mjs [--quick]
// With NAVBRIDGE_SAXES naming an installed saxes package (npm install
// saxes, outside the repository), the XML reader is also timed against it.
//
// "start to first decision" stands in for storage.local with JSON: the
// browsers keep storage.local's values as JSON and hand them to the
// background as values, as JSON.parse does here. The stored form (policy.js's
// packSiteListState) is compared with the lists of strings stored before.
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import v8 from 'node:v8';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const sitelist = require('../extension/sitelist.js');
Object.assign(globalThis, sitelist);
const { buildSiteList, decide, parseEnterpriseSiteList, parseXml, compiledRuleSet, PARSING_MODE_DEFAULT, PARSING_MODE_IE } = sitelist;
const { normalizePolicy, downloadSiteList, afterDownload, siteListFromPolicy, siteListFromPolicyInSlices, packSiteListState,
  unpackSiteListState } = require('../extension/policy.js');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const quick = process.argv.includes('--quick');
const decisions = quick ? 50_000 : 500_000;
const LIST_URL = 'https://intranet.corp.example/sites.xml';

// A v.2 list: one site in three has a path, one in ten stays (MSEdge).
function makeSiteList(sites) {
  const lines = ['<?xml version="1.0" encoding="UTF-8"?>', '<site-list version="1">'];
  for (let i = 0; i < sites; i++) {
    const url = i % 3 === 0 ? `app${i}.dept${i % 97}.corp.example/path${i}` : `host${i}.dept${i % 97}.corp.example`;
    const openIn = i % 10 === 0 ? 'MSEdge' : 'IE11';
    lines.push(`  <site url="${url}"><compat-mode>IE8Enterprise</compat-mode><open-in>${openIn}</open-in></site>`);
  }
  lines.push('</site-list>');
  return lines.join('\n');
}

// Listed, subdomain of listed, path rule hit and miss, unlisted.
function makeUrls(sites, count) {
  const urls = [];
  for (let i = 0; i < count; i++) {
    const n = (i * 7919) % sites;
    switch (i % 5) {
      case 0: urls.push(`https://host${n}.dept${n % 97}.corp.example/index.aspx?id=${i}`); break;
      case 1: urls.push(`http://www.host${n}.dept${n % 97}.corp.example/`); break;
      case 2: urls.push(`http://app${n}.dept${n % 97}.corp.example/path${n}/form`); break;
      case 3: urls.push(`http://app${n}.dept${n % 97}.corp.example/other`); break;
      default: urls.push(`https://www.unlisted${i % 1000}.example.org/some/page?q=${i}`);
    }
  }
  return urls;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The median time of `runs` calls of `work`, each after a full collection.
function timed(runs, work) {
  const times = [];
  let result;
  for (let run = 0; run < runs; run++) {
    gc();
    const start = performance.now();
    result = work();
    times.push(performance.now() - start);
  }
  return { ms: median(times), result };
}

// The longest stretch of work between two pauses of a sliced download and
// index (what a navigation arriving meanwhile waits at most), and the whole.
async function slicedHold(xml, policy) {
  let longest = 0;
  let last = performance.now();
  const pause = () => new Promise((resolve) => {
    longest = Math.max(longest, performance.now() - last);
    setTimeout(() => { last = performance.now(); resolve(); }, 0);
  });
  const fetchFn = async () => ({ ok: true, text: async () => xml });
  gc();
  const start = performance.now();
  last = start;
  const result = await downloadSiteList(LIST_URL, fetchFn, Date.now, { pause });
  const list = await siteListFromPolicyInSlices(policy, afterDownload({}, result), { pause });
  longest = Math.max(longest, performance.now() - last);
  if (!list) throw new Error(result.error);
  return { longest, total: performance.now() - start };
}

async function main() {
const rows = [];
const sizes = quick ? [100, 10_000, 100_000] : [100, 10_000, 100_000, 200_000];
for (const sites of sizes) {
  const xml = makeSiteList(sites);
  const runs = sites >= 100_000 ? (quick ? 3 : 5) : (quick ? 3 : 10);
  const parse = timed(runs, () => parseEnterpriseSiteList(xml));
  const parsed = parse.result;
  for (const mode of [PARSING_MODE_DEFAULT, PARSING_MODE_IE]) {
    const policy = normalizePolicy({ siteListUrl: LIST_URL, parsingMode: mode });
    const index = timed(runs, () => buildSiteList({ ...parsed, mode }));

    // What a starting background reads, in each stored form.
    const state = afterDownload({}, { time: 1, url: LIST_URL, ok: true, ...parsed });
    const urls = makeUrls(sites, 1000);
    const storedPacked = JSON.stringify(packSiteListState(state));
    const storedLists = JSON.stringify(state);
    // The first decision reads the rules themselves; the index it then
    // schedules is built here below, not by these lists' timers.
    const firstDecision = (stored, unpack) => timed(runs, () => {
      const list = siteListFromPolicy(policy, unpack(JSON.parse(stored)));
      const decision = decide(list, urls[0]);
      for (const set of [list.switchSet, list.greySet]) clearTimeout(set.compiling);
      return decision;
    }).ms;
    const packedStart = firstDecision(storedPacked, unpackSiteListState);
    const listsStart = firstDecision(storedLists, (s) => s);

    // What the index holds beyond the rule strings it shares with the state.
    const indexed = (list) => ({ ...list, switchSet: compiledRuleSet(list.switchSet), greySet: compiledRuleSet(list.greySet) });
    const afterStart = timed(runs, () => indexed(siteListFromPolicy(policy, state))).ms;
    let held = indexed(siteListFromPolicy(policy, state));
    gc();
    const withIndex = process.memoryUsage().heapUsed;
    held = null;
    gc();
    const heldMiB = (withIndex - process.memoryUsage().heapUsed) / 2 ** 20;
    const siteList = indexed(siteListFromPolicy(policy, state));

    let switched = 0;
    for (const url of urls) if (decide(siteList, url).action === 'switch') switched++; // warm-up
    const start = performance.now();
    for (let i = 0; i < decisions; i++) decide(siteList, urls[i % urls.length]);
    const perDecision = ((performance.now() - start) * 1e6) / decisions;

    const hold = await slicedHold(xml, policy);
    rows.push([`${sites}`, mode, `${(xml.length / 2 ** 20).toFixed(1)} MiB`, parse.ms.toFixed(1), index.ms.toFixed(1),
      `${packedStart.toFixed(1)} (${listsStart.toFixed(1)})`, afterStart.toFixed(1), perDecision.toFixed(0), heldMiB.toFixed(1),
      `${hold.longest.toFixed(1)} of ${hold.total.toFixed(0)}`, `${switched / 10}%`]);
  }
}

const header = ['sites', 'parsing mode', 'XML', 'parse ms', 'index ms', 'start to 1st decision ms (as lists)', 'index after it ms',
  'ns per decision', 'index MiB', 'longest hold ms (sliced)', 'URLs switched'];
const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (cells) => `| ${cells.map((c, i) => c.padEnd(widths[i])).join(' | ')} |`;
console.log(`site list rows (node ${process.version}; medians; ${decisions} decisions over 1000 URLs):`);
console.log(line(header));
console.log(`|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`);
for (const row of rows) console.log(line(row));
}

// The XML reader against saxes on the 100,000-site list: saxes's events
// alone, and saxes building the tree that parseXml returns; each reader in
// a process of its own, so that neither runs in the other's heap.
function readerRuns(name, runs) {
  const xml = makeSiteList(100_000);
  const readers = {
    navbridge: () => parseXml(xml),
    saxesEvents: () => {
      const { SaxesParser } = require(process.env.NAVBRIDGE_SAXES);
      const parser = new SaxesParser();
      let elements = 0;
      parser.on('opentag', () => { elements++; });
      parser.on('text', () => {});
      parser.write(xml).close();
      return elements;
    },
    saxesTree: () => {
      const { SaxesParser } = require(process.env.NAVBRIDGE_SAXES);
      const parser = new SaxesParser();
      const document = { children: [] };
      const stack = [document];
      parser.on('opentag', (tag) => {
        const element = { name: tag.name, attrs: tag.attributes, children: [], text: '' };
        stack.at(-1).children.push(element);
        stack.push(element);
      });
      parser.on('closetag', () => stack.pop());
      parser.on('text', (text) => { stack.at(-1).text += text; });
      parser.write(xml).close();
      return document;
    },
  };
  return Array.from({ length: runs }, () => timed(1, readers[name]).ms);
}

const readerArg = process.argv.indexOf('--reader');
if (readerArg >= 0) {
  console.log(JSON.stringify(readerRuns(process.argv[readerArg + 1], quick ? 3 : 9)));
} else {
  await main();
  if (process.env.NAVBRIDGE_SAXES) {
    const { execFileSync } = await import('node:child_process');
    const { fileURLToPath } = await import('node:url');
    console.log(`\nXML reader on the 100,000-site list, ms (first run, median of ${quick ? 3 : 9}, each in its own process):`);
    for (const [name, what] of [['navbridge', 'parseXml'], ['saxesEvents', 'saxes, events only'], ['saxesTree', 'saxes building the same tree']]) {
      const times = JSON.parse(execFileSync(process.execPath, [fileURLToPath(import.meta.url), '--reader', name, ...(quick ? ['--quick'] : [])]));
      console.log(`  ${what.padEnd(30)} ${times[0].toFixed(0).padStart(5)} ${median(times).toFixed(0).padStart(5)}`);
    }
  }
}

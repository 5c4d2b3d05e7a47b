// Site list figures: loading an Enterprise Mode site list XML (parse and
// index) and deciding one URL, for a small and a 10,000-site list, in both
// parsing modes. The small list shows that a decision does not grow with
// the list.
//   node bench/sitelist_bench.mjs [--quick]
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const require = createRequire(import.meta.url);
const { buildSiteList, decide, parseEnterpriseSiteList, PARSING_MODE_DEFAULT, PARSING_MODE_IE } =
  require('../extension/sitelist.js');

const quick = process.argv.includes('--quick');
const loadRuns = quick ? 3 : 10;
const decisions = quick ? 50_000 : 500_000;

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

const rows = [];
for (const sites of [100, 10_000]) {
  const xml = makeSiteList(sites);
  for (const mode of [PARSING_MODE_DEFAULT, PARSING_MODE_IE]) {
    const loads = [];
    let siteList;
    for (let run = 0; run < loadRuns; run++) {
      const start = performance.now();
      siteList = buildSiteList({ ...parseEnterpriseSiteList(xml), mode });
      loads.push(performance.now() - start);
    }
    const urls = makeUrls(sites, 1000);
    let switched = 0;
    for (const url of urls) if (decide(siteList, url).action === 'switch') switched++; // warm-up
    const start = performance.now();
    for (let i = 0; i < decisions; i++) decide(siteList, urls[i % urls.length]);
    const perDecision = ((performance.now() - start) * 1e6) / decisions;
    rows.push([`${sites}`, mode, `${(xml.length / 1024).toFixed(0)} KiB`, median(loads).toFixed(1),
      perDecision.toFixed(0), `${switched / 10}%`]);
  }
}

const header = ['sites', 'parsing mode', 'XML size', 'load ms (median)', 'ns per decision', 'URLs switched'];
const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (cells) => `| ${cells.map((c, i) => c.padEnd(widths[i])).join(' | ')} |`;
console.log(`site list rows (node ${process.version}, ${loadRuns} loads, ${decisions} decisions over 1000 URLs):`);
console.log(line(header));
console.log(`|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`);
for (const row of rows) console.log(line(row));

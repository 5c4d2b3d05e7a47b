// sitelist.js and navbridge-sitelist on the same random rules and URLs:
// every decision and IE side must agree. Random spellings (case, ports,
// dots, escapes, IDNA, addresses, user info, backslashes) reach corners
// that the shared table (tests/sitelist_cases.json) does not name.
//   node tests/sitelist_differential.mjs NAVBRIDGE_SITELIST [ROUNDS] [SEED]
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';

const require = createRequire(import.meta.url);
const { buildSiteList, ieSideAction } = require('../extension/sitelist.js');

const [tool, roundsArg = '200', seedArg = '1'] = process.argv.slice(2);
let seed = Number(seedArg);
const random = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};
const pick = (list) => list[Math.floor(random() * list.length)];
const maybe = (p, text) => (random() < p ? text : '');

const labels = ['corp', 'CORP', 'test', 'sso', 'www', 'a', 'münchen', 'MÜNCHEN', 'xn--mnchen-3ya', 'ΑΒΓ', 'дом',
  'ex%61mple', 'exam\u00adple', 'ＥＸ', 'straße', '대한민국', 'ſ', 'İ', '0x0a', '10', '0', '012', 'a-b', 'xn--a', '%zz',
  '%2e'];
const host = () => {
  const r = random();
  if (r < 0.1) {
    return pick(['[::1]', '[0:0:0:0:0:0:0:1]', '[::FFFF:10.0.0.1]', '[2001:db8::1]', '[1::]', '[::1', '[x]']);
  }
  if (r < 0.2) return pick(['10.0.0.1', '10.1', '167772161', '0x0A.0.0.1', '10.0.0.256', '012.0.0.01']) + maybe(0.3, '.');
  const count = 1 + Math.floor(random() * 3);
  return Array.from({ length: count }, () => pick(labels)).join(pick(['.', '.', '.', '。'])) + maybe(0.2, '.');
};
const segments = ['login', '%6Cogin', '%6c%6F', 'LOGIN', 'app', '%2F', '%2f', '.', '..', '%2e', '.%2E', 'a b', 'ü',
  '%c3%bc', '~', '%7e', 'x|', '{}', '`', '^', '%', '%4', 'Public', ''];
const path = () => {
  let text = '';
  for (let i = Math.floor(random() * 4); i > 0; i--) text += pick(['/', '/', '/', '\\']) + pick(segments);
  if (random() < 0.25) text += `?${pick(['q=%7e', 'lang=de', "a'b", 'x y', 'l%61ng=de', '', 'admin'])}`;
  if (random() < 0.2) text += `#${pick(['f', '?admin', '/x'])}`;
  return text;
};
const port = () => pick(['', '', '', ':80', ':443', ':8080', ':08080', ':', ':99999']);
const url = () => pick(['http://', 'http://', 'https://', 'HTTP://', 'http:', 'http:\\\\', 'ftp://', ' http://'])
  + maybe(0.1, pick(['user@', 'u:p@', 'a@b@'])) + host() + port() + path() + maybe(0.05, pick([' ', '\t']));
const rule = () => {
  const r = random();
  let body;
  if (r < 0.05) body = '*';
  else if (r < 0.4) body = host() + maybe(0.2, pick([':8080', ':80', ':443']));
  else body = pick(['', '', '//', 'http://', 'https://', '/']) + maybe(0.05, 'user@') + host() + (path() || '/');
  return maybe(0.25, '!') + maybe(0.05, ' ') + body;
};

let decisions = 0;
const mismatches = [];
for (let round = 0; round < Number(roundsArg); round++) {
  const mode = pick(['Default', 'IESiteListMode', 0, 1]);
  const switchRules = Array.from({ length: Math.floor(random() * 6) }, rule);
  const greyRules = Array.from({ length: Math.floor(random() * 3) }, rule);
  const urls = Array.from({ length: 30 }, url);
  // Rules cut from the URLs, so that many match.
  for (const u of urls.slice(0, 8)) {
    const cut = u.replace(/^[^:]*:[/\\]*/, random() < 0.3 ? '//' : '').slice(0, 3 + Math.floor(random() * 25));
    (random() < 0.7 ? switchRules : greyRules).push(maybe(0.25, '!') + cut);
  }
  const neutralRules = switchRules.filter((text) => text.trim().startsWith('!') && random() < 0.5);
  const request = JSON.stringify({ mode, switchRules, greyRules, neutralRules, urls });
  const lines = execFileSync(tool, { input: request }).toString().split('\n');
  const siteList = buildSiteList({ switchRules, greyRules, mode });
  urls.forEach((u, i) => {
    const { side, decision } = ieSideAction(siteList, u, neutralRules);
    const want = JSON.stringify({ url: u, action: decision.action, reason: decision.reason, rule: decision.rule, ieSide: side });
    decisions++;
    if (lines[i] !== want) mismatches.push(`${request}\n  sitelist.js        ${want}\n  navbridge-sitelist ${lines[i]}`);
  });
}
console.log(`${decisions} decisions, ${mismatches.length} differ`);
if (mismatches.length) {
  console.log(mismatches.slice(0, 10).join('\n'));
  process.exit(1);
}

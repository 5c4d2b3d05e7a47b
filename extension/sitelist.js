// Site lists: which top-level URLs open in Internet Explorer.
//
// Rules are strings in Legacy Browser Support's syntax ("example.com",
// "example.com:8080", "example.com/path", "http://example.com/path",
// "//example.com/path", "*", each optionally inverted with a leading "!").
// They come from the policy directly or from an Enterprise Mode site list
// XML (schema v.1 `<rules>` or v.2 `<site-list>`), which is turned into the
// same rule strings.
//
// Deciding, as Legacy Browser Support does:
//   - in each list the longest matching rule counts; a rule's length includes
//     its "!", and of equally long rules the first listed counts;
//   - the site list's rule decides when it is at least as long as the grey
//     list's: an ordinary rule switches, a "!" rule stays; a longer grey-list
//     rule keeps the URL in the browser, and so does any grey-list rule
//     against the site list's "*". "!" rules in the grey list are ignored
//     (a grey list cannot invert);
//   - only http: and https: URLs are ever considered.
//
// Each rule is written in one form before it is matched (its length is that
// form's): a rule with a scheme or "//" but no path gets a "/", so
// "http://example.com" is that host, not every URL that starts so. In
// IESiteListMode also as Microsoft's site list tools write entries: a
// leading "/", query, fragment and user info are dropped, and a non-ASCII
// host is written in its IDNA (punycode) form. A rule's path and a host it
// compares whole are written as the URL's are (see urlParts): its
// unreserved escapes decoded, the host without a trailing dot.
//
// A compiled rule set is indexed by host, so a decision costs a few map
// lookups per host name however many rules there are:
//   - "Default" mode: a rule without "/" matches when it is a substring of the
//     URL's host with its port ("example.com:8080"; looked up by every
//     substring whose length some rule has); a rule with "/" is a prefix of
//     the URL, compared without the URL's port unless the rule names one, so
//     its host part is the URL's host exactly (looked up by host name and by
//     host:port).
//   - "IESiteListMode": a rule without "/" matches the host or a subdomain of
//     it (looked up by the host and each parent domain), and the port when
//     it names one; a rule with "/" matches the same way, then a
//     case-insensitive path prefix.
//
// Plain script: the Chromium service worker loads it with importScripts,
// Firefox from background.scripts, the diagnostics page with a script tag,
// node's tests with require.

const PARSING_MODE_DEFAULT = 'Default';
const PARSING_MODE_IE = 'IESiteListMode';

// Accepts the policy's value: the names or Chrome's numbers (0, 1).
function normalizeParsingMode(value) {
  if (value === 1 || value === '1' || value === PARSING_MODE_IE) return PARSING_MODE_IE;
  return PARSING_MODE_DEFAULT;
}

// "host:port" into its parts; port is null when there is none.
function splitPort(authority) {
  const match = /^(\[[^\]]*\]|[^:]*):([0-9]+)$/.exec(authority);
  return match ? { host: match[1], port: match[2] } : { host: authority, port: null };
}

// A host as URLs carry it: non-ASCII names in their IDNA (punycode) form.
function asciiHost(host) {
  if (!/[^\x00-\x7f]/.test(host)) return host;
  try {
    return new URL(`http://${host}/`).hostname;
  } catch {
    return host;
  }
}

// One rule string into a record, or null for an empty rule:
// {text (as written), negative, length, index (its place in the list),
//  source, kind: 'all'|'host'|'path', scheme, host, port, path}.
function parseRule(text, mode, source, index = 0) {
  return plainRule(text, mode, source, index) ?? writtenRule(String(text), mode, source, index);
}

// Every rule record has this one shape (a starting background makes
// 100,000 of them).
function ruleRecord(text, negative, index, source, kind, length, scheme, host, port, path) {
  return { text, negative, index, source, kind, length, scheme, host, port, path, match: null };
}

// The rule of a site list's common entry, "host.name" or "host.name/path",
// with or without a "!" (as an entry that stays in this browser reads),
// when it is already written as writtenRule would write it, so that no
// step there would change it: a host of lower-case letters, digits, ".",
// "-" and "_" not ending in ".", and a path of printable ASCII without
// "%", "?" or "#" (nor, in IESiteListMode, upper-case letters). null for
// any other rule, which writtenRule reads.
const PLAIN_RULE = /^!?[a-z0-9._-]*[a-z0-9_-](?:\/[^\x00-\x20\x7f-\uffff%?#]*)?$/;
const PLAIN_RULE_IE = /^!?[a-z0-9._-]*[a-z0-9_-](?:\/[^\x00-\x20\x7f-\uffff%?#A-Z]*)?$/;

function plainRule(text, mode, source, index) {
  if (typeof text !== 'string' || !(mode === PARSING_MODE_IE ? PLAIN_RULE_IE : PLAIN_RULE).test(text)) return null;
  const negative = text.charCodeAt(0) === 0x21;
  const start = negative ? 1 : 0;
  const slash = text.indexOf('/');
  if (slash < 0) return ruleRecord(text, negative, index, source, 'host', text.length, null, negative ? text.slice(1) : text, null, '');
  return ruleRecord(text, negative, index, source, 'path', text.length, null, text.slice(start, slash), null, text.slice(slash));
}

// parseRule of any rule: the steps that write it in its one form.
function writtenRule(text, mode, source, index) {
  const written = text.trim();
  const negative = written.startsWith('!');
  let pattern = negative ? written.slice(1).trim() : written;
  const siteListTool = mode === PARSING_MODE_IE;
  if (siteListTool) pattern = pattern.replace(/[?#][^]*$/, '').replace(/^\/(?!\/)/, '');
  if (!pattern) return null;
  const bang = negative ? 1 : 0;
  const rule = (kind, form, scheme = null, host = '', port = null, path = '') => (
    ruleRecord(written, negative, index, source, kind, form.length + bang, scheme, host, port, path));
  if (pattern === '*') return rule('all', pattern);

  // "[scheme:]//authority[/path]" or "authority[/path]".
  const lead = /^(?:([a-zA-Z][a-zA-Z0-9+.-]*):)?\/\//.exec(pattern);
  const rest = lead ? pattern.slice(lead[0].length) : pattern;
  const slash = rest.indexOf('/');
  let authority = (slash < 0 ? rest : rest.slice(0, slash)).toLowerCase();
  // Default mode matches a rule without "/" as written against "host:port".
  if (slash < 0 && !lead && !siteListTool) return rule('host', pattern, null, authority);
  if (siteListTool) authority = authority.slice(authority.lastIndexOf('@') + 1);
  let { host, port } = splitPort(authority);
  if (siteListTool) host = asciiHost(host);
  // Compared with a whole host name (not as a substring): in the URL's canonical form.
  host = canonicalHostname(host);
  const hostAndPort = port === null ? host : `${host}:${port}`;
  if (slash < 0 && !lead) return rule('host', hostAndPort, null, host, port);

  const scheme = lead?.[1] ? `${lead[1].toLowerCase()}:` : null;
  let path = slash < 0 ? '/' : canonicalPath(rest.slice(slash));
  if (siteListTool) path = path.toLowerCase();
  return rule('path', `${lead ? `${scheme ?? ''}//` : ''}${hostAndPort}${path}`, scheme, host, port, path);
}

// Compiles rule strings (from any number of sources) into an indexed set.
// `entries` are {text, source} or plain strings, in list order. With
// `greyList`, "!" rules are set aside in `ignored`: a grey list cannot invert.
function compileRules(entries, mode, { greyList = false } = {}) {
  const set = emptyRuleSet(mode);
  let index = 0;
  for (const entry of entries) {
    const text = typeof entry === 'string' ? entry : entry.text;
    const source = typeof entry === 'string' ? 'policy' : entry.source;
    addRule(set, parseRule(text, mode, source, index++), greyList);
  }
  return finishRuleSet(set);
}

// compileRules of lists of rule strings, each list with its source:
// [[texts, source], ...], in list order.
function compileRuleLists(lists, mode, { greyList = false } = {}) {
  const set = emptyRuleSet(mode);
  let index = 0;
  for (const [texts, source] of lists) {
    for (const text of texts) addRule(set, parseRule(text, mode, source, index++), greyList);
  }
  return finishRuleSet(set);
}

// compileRuleLists put off until after the first decision, which reads
// the rules themselves instead: a starting background decides its first
// navigation without waiting for the index of 100,000 rules, which is then
// built in tasks of about `sliceMs` each (until it is whole, decisions go
// on reading the rules). compiledRuleSet gives the indexed set at once.
function deferredRuleLists(lists, mode, { greyList = false, sliceMs = 5 } = {}) {
  return { mode, deferred: { lists, greyList, sliceMs }, compiled: null, compiling: null };
}

// Builds a deferred set's index a slice a task, rule by rule in list order.
function compileInSlices(set) {
  const { lists, greyList, sliceMs } = set.deferred;
  const building = emptyRuleSet(set.mode);
  let list = 0;
  let at = 0;
  let index = 0;
  const slice = () => {
    if (set.compiled) return;
    const deadline = performance.now() + sliceMs;
    while (list < lists.length) {
      const [texts, source] = lists[list];
      if (at >= texts.length) {
        list++;
        at = 0;
        continue;
      }
      addRule(building, parseRule(texts[at++], set.mode, source, index++), greyList);
      if ((at & 1023) === 0 && performance.now() >= deadline) {
        set.compiling = setTimeout(slice, 0);
        return;
      }
    }
    set.compiled = finishRuleSet(building);
  };
  set.compiling = setTimeout(slice, 0);
}

function compiledRuleSet(set) {
  if (!set.deferred) return set;
  set.compiled ??= compileRuleLists(set.deferred.lists, set.mode, { greyList: set.deferred.greyList });
  return set.compiled;
}

// longestMatch of a deferred set not indexed yet: every rule that could
// match the URL is read and judged as the index would find it. A plain
// rule (plainRule's) whose host cannot be the URL's is passed over unread.
function scannedMatch(set, parts) {
  const { lists, greyList } = set.deferred;
  const ie = set.mode === PARSING_MODE_IE;
  const keys = ie ? hostKeys(parts, set) : [];
  const pathLeads = ie ? keys.map((key) => `${key}/`) : [`${parts.hostname}/`];
  const plain = ie ? PLAIN_RULE_IE : PLAIN_RULE;
  let best = null;
  let index = 0;
  for (const [texts, source] of lists) {
    for (const text of texts) {
      const at = index++;
      if (typeof text === 'string' && !plainMayMatch(text, parts, ie, keys, pathLeads) && plain.test(text)) continue;
      const rule = parseRule(text, set.mode, source, at);
      if (!rule || (greyList && rule.negative) || !indexFinds(rule, parts, set.mode, keys)) continue;
      if (!best || rule.length > best.length || (rule.length === best.length && rule.index < best.index)) best = rule;
    }
  }
  return best;
}

// Whether a plain rule's host allows it to match: a host rule's within the
// URL's "host:port" (Default) or one of `keys` (IESiteListMode), a path
// rule's followed by "/" in `pathLeads`.
function plainMayMatch(text, parts, ie, keys, pathLeads) {
  const start = text.charCodeAt(0) === 0x21 ? 1 : 0;
  if (text.indexOf('/') < 0) {
    const host = start ? text.slice(1) : text;
    return ie ? keys.includes(host) : parts.host.includes(host);
  }
  return pathLeads.some((lead) => text.startsWith(lead, start));
}

// Whether longestMatch's index lookups find `rule` for the URL's parts
// (`keys`: hostKeys in IESiteListMode).
function indexFinds(rule, parts, mode, keys) {
  if (rule.kind === 'all') return true;
  if (mode === PARSING_MODE_IE) {
    if (!keys.includes(rule.host)) return false;
    return rule.kind === 'host' ? rule.port === null || rule.port === parts.port : pathRuleMatches(rule, parts, mode);
  }
  if (rule.kind === 'host') return parts.host.includes(rule.host);
  const key = rule.port === null ? rule.host : `${rule.host}:${rule.port}`;
  return (key === parts.hostname || key === parts.host) && pathRuleMatches(rule, parts, mode);
}

function emptyRuleSet(mode) {
  return { mode, count: 0, unindexed: [], byHost: new Map(), byPathHost: new Map(), hostLengths: new Set(), ignored: [] };
}

function addRule(set, rule, greyList) {
  if (!rule) return;
  if (greyList && rule.negative) {
    set.ignored.push(rule);
    return;
  }
  set.count++;
  if (rule.kind === 'all') {
    set.unindexed.push(rule);
  } else if (rule.kind === 'host') {
    pushTo(set.byHost, rule.host, rule);
    set.hostLengths.add(rule.host.length);
  } else {
    // Default mode keys path rules by the URL's host, with the port only
    // when the rule names one; IESiteListMode by host name, checking the
    // port in the rule.
    const key = set.mode === PARSING_MODE_IE || rule.port === null ? rule.host : `${rule.host}:${rule.port}`;
    pushTo(set.byPathHost, key, rule);
  }
}

function finishRuleSet(set) {
  set.hostLengths = [...set.hostLengths].sort((a, b) => a - b);
  return set;
}

// An index holds a key's rule itself when it is the key's only one (as
// nearly every key of a large list is: no array per rule to make), else the
// array of its rules in list order.
function pushTo(map, key, rule) {
  const known = map.get(key);
  if (known === undefined) map.set(key, rule);
  else if (Array.isArray(known)) known.push(rule);
  else map.set(key, [known, rule]);
}

const NO_RULES = Object.freeze([]);

// The rules an index holds for `key`, in list order.
function indexedRules(map, key) {
  const found = map.get(key);
  if (found === undefined) return NO_RULES;
  return Array.isArray(found) ? found : [found];
}

// The URL's parts the rules look at, as the server will understand them;
// null when it is not an absolute URL. On top of what `new URL` does (case,
// default ports, IDNA, dot segments), a trailing dot on the host name is
// dropped and percent-encoded unreserved characters in the path and query
// are decoded, so that "corp.test./%6Cogin" is "corp.test/login".
function urlParts(url) {
  let parsed;
  try {
    parsed = url instanceof URL ? url : new URL(url);
  } catch {
    return null;
  }
  const hostname = canonicalHostname(parsed.hostname);
  return {
    href: parsed.href,
    scheme: parsed.protocol,
    hostname,
    host: parsed.port ? `${hostname}:${parsed.port}` : hostname, // a port only when not the scheme's default
    port: parsed.port,
    pathAndQuery: canonicalPath(parsed.pathname + parsed.search),
  };
}

// A host name without the trailing dot of a fully qualified name.
function canonicalHostname(hostname) {
  return hostname.length > 1 && hostname.endsWith('.') ? hostname.slice(0, -1) : hostname;
}

// Percent-encoded unreserved characters (RFC 3986: letters, digits, "-",
// ".", "_", "~") decoded, every other escape's hex digits in upper case:
// a server reads both spellings alike.
function canonicalPath(path) {
  if (!path.includes('%')) return path;
  return path.replace(/%([0-9a-fA-F]{2})/g, (escape, hex) => {
    const c = String.fromCharCode(parseInt(hex, 16));
    return /[A-Za-z0-9._~-]/.test(c) ? c : escape.toUpperCase();
  });
}

// Host names to look up: in Default mode every substring of "host:port"
// whose length some rule has, in IESiteListMode the host and each parent
// domain.
function hostKeys(parts, set) {
  const keys = [];
  if (set.mode === PARSING_MODE_IE) {
    const { hostname } = parts;
    // An address has no parent domains.
    if (/^[0-9.]+$/.test(hostname) || hostname.startsWith('[')) return [hostname];
    for (let at = 0; at >= 0; at = hostname.indexOf('.', at) + 1 || -1) keys.push(hostname.slice(at));
    return keys;
  }
  const { host } = parts;
  for (const length of set.hostLengths) {
    if (length > host.length) break;
    for (let start = 0; start + length <= host.length; start++) keys.push(host.slice(start, start + length));
  }
  return keys;
}

function pathRuleMatches(rule, parts, mode) {
  if (rule.scheme && rule.scheme !== parts.scheme) return false;
  if (mode === PARSING_MODE_IE) {
    if (rule.port !== null && rule.port !== parts.port) return false;
    return parts.pathAndQuery.toLowerCase().startsWith(rule.path);
  }
  return parts.pathAndQuery.startsWith(rule.path);
}

// The longest rule of `set` that matches, or null; of equally long rules
// the first listed.
function longestMatch(set, parts) {
  if (set.deferred) {
    if (set.compiled) return longestMatch(set.compiled, parts);
    if (!set.compiling) compileInSlices(set);
    return scannedMatch(set, parts);
  }
  if (!set.count) return null;
  let best = null;
  const consider = (rule) => {
    if (!best || rule.length > best.length || (rule.length === best.length && rule.index < best.index)) best = rule;
  };
  for (const rule of set.unindexed) consider(rule);
  if (!set.byHost.size && !set.byPathHost.size) return best;
  const keys = hostKeys(parts, set);
  if (set.mode === PARSING_MODE_IE) {
    // The host and its parent domains; a port in the rule must be the URL's.
    for (const key of keys) {
      for (const rule of indexedRules(set.byHost, key)) if (rule.port === null || rule.port === parts.port) consider(rule);
      for (const rule of indexedRules(set.byPathHost, key)) if (pathRuleMatches(rule, parts, set.mode)) consider(rule);
    }
    return best;
  }
  for (const key of keys) {
    for (const rule of indexedRules(set.byHost, key)) consider(rule);
  }
  // Path rules by host name (rules without a port) and host:port (with one).
  for (const key of parts.host === parts.hostname ? [parts.hostname] : [parts.hostname, parts.host]) {
    for (const rule of indexedRules(set.byPathHost, key)) if (pathRuleMatches(rule, parts, set.mode)) consider(rule);
  }
  return best;
}

// Builds what decide() needs from the switch rules and grey-list rules of
// every source: arrays of strings or {text, source}.
function buildSiteList({ switchRules = [], greyRules = [], mode = PARSING_MODE_DEFAULT } = {}) {
  const parsingMode = normalizeParsingMode(mode);
  return {
    mode: parsingMode,
    switchSet: compileRules(switchRules, parsingMode),
    greySet: compileRules(greyRules, parsingMode, { greyList: true }),
  };
}

// Whether the site list's rule decides over the grey list's: when it is at
// least as long, but the site list's "*" yields to any grey-list rule.
function siteRuleWins(site, grey) {
  return site.length > grey.length || (site.length === grey.length && site.kind !== 'all');
}

// A rule as decisions name it, made once per rule.
function matchOf(rule) {
  if (!rule) return null;
  rule.match ??= Object.freeze({ rule: rule.text, source: rule.source, length: rule.length });
  return rule.match;
}

// Whether `url` opens in Internet Explorer. Returns
// {action: 'switch'|'stay', reason, rule, source, siteMatch, greyMatch},
// where reason is 'protocol' (not http/https), 'greylist', 'sitelist' or
// 'default' (no rule matched), rule/source name the deciding rule as
// written, and siteMatch/greyMatch ({rule, source, length} or null) the
// longest matching rule of each list.
function decide(siteList, url) {
  const parts = urlParts(url);
  if (!parts || (parts.scheme !== 'http:' && parts.scheme !== 'https:')) {
    return { action: 'stay', reason: 'protocol', rule: null, source: null, siteMatch: null, greyMatch: null };
  }
  const site = siteList && longestMatch(siteList.switchSet, parts);
  const grey = siteList && longestMatch(siteList.greySet, parts);
  const siteMatch = matchOf(site);
  const greyMatch = matchOf(grey);
  if (site && (!grey || siteRuleWins(site, grey))) {
    return { action: site.negative ? 'stay' : 'switch', reason: 'sitelist', rule: site.text, source: site.source, siteMatch, greyMatch };
  }
  if (grey) return { action: 'stay', reason: 'greylist', rule: grey.text, source: grey.source, siteMatch, greyMatch };
  return { action: 'stay', reason: 'default', rule: null, source: null, siteMatch, greyMatch };
}

// What Internet Explorer's side does with a top-level navigation to `url`
// in a window the session host watches (docs/session-host.md): 'stay' when
// the URL switches, is grey-listed or is decided by one of `neutralRules`
// (switch rules as written, the "!" rules of `None` entries); 'return' to
// the browser for any other http(s) URL; 'ignore' for other schemes, which
// are Internet Explorer's business. Returns {side, decision}.
function ieSideAction(siteList, url, neutralRules = []) {
  const decision = decide(siteList, url);
  let side = 'return';
  if (decision.reason === 'protocol') {
    side = 'ignore';
  } else if (decision.action === 'switch' || decision.reason === 'greylist') {
    side = 'stay';
  } else if (decision.reason === 'sitelist' && neutralRules.some((rule) => String(rule).trim() === decision.rule)) {
    side = 'stay';
  }
  return { side, decision };
}

// One line for people: what `decide` returned and why, naming the rules as
// written and, where both lists matched, which one won, in the words of the
// extension's messages: `msg` is platform.js's in the extension's pages (the
// tests pass their own), so that this module needs no browser API.
function describeDecision(decision, msg) {
  const sourceName = (source) => ruleSourceName(source, msg);
  const siteRuleText = (match) => (match.length === 1
    ? msg('decisionSiteRuleOneCharacter', match.rule, sourceName(match.source))
    : msg('decisionSiteRule', match.rule, sourceName(match.source), match.length));
  const greyRuleText = (match) => (match.length === 1
    ? msg('decisionGreyRuleOneCharacter', match.rule, sourceName(match.source))
    : msg('decisionGreyRule', match.rule, sourceName(match.source), match.length));
  const { siteMatch, greyMatch } = decision;
  let why;
  if (decision.reason === 'protocol') {
    why = msg('decisionOnlyHttp');
  } else if (decision.reason === 'default') {
    why = msg('decisionNoRule');
  } else if (!siteMatch || !greyMatch) {
    why = siteMatch ? siteRuleText(siteMatch) : msg('decisionGreyOnly', greyRuleText(greyMatch));
  } else if (decision.reason === 'sitelist') {
    why = msg('decisionSiteWins', siteRuleText(siteMatch), greyRuleText(greyMatch));
  } else if (siteMatch.length === greyMatch.length) {
    why = msg('decisionGreyWinsOverStar', greyRuleText(greyMatch), siteRuleText(siteMatch));
  } else {
    why = msg('decisionGreyWinsLonger', greyRuleText(greyMatch), siteRuleText(siteMatch));
  }
  return decision.action === 'switch' ? msg('decisionSwitches', why) : msg('decisionStays', why);
}

// Where a rule comes from, for people: the policy or the downloaded site list.
function ruleSourceName(source, msg) {
  return source === 'site list' ? msg('ruleFromSiteList') : msg('ruleFromPolicy');
}

// What the diagnostics page warns about in the rules in effect (`switchRules`
// and `greyRules` as {text, source}): in Default mode every host rule of the
// site list that also sends other hosts to Internet Explorer, with example
// hosts it matches beyond the named host and its subdomains; "!" rules in
// the grey list, which are ignored. Returns
// {hostRules: [{rule, source, alsoMatches: [host...]}], ignoredGreyRules: [{rule, source}]}.
function ruleWarnings({ switchRules = [], greyRules = [], mode }) {
  const hostRules = [];
  if (normalizeParsingMode(mode) === PARSING_MODE_DEFAULT) {
    for (const { text, source } of switchRules) {
      const rule = parseRule(text, PARSING_MODE_DEFAULT, source);
      if (rule?.kind !== 'host' || rule.negative) continue;
      const alsoMatches = lookalikeHosts(rule.host);
      if (alsoMatches.length) hostRules.push({ rule: rule.text, source, alsoMatches });
    }
  }
  const ignoredGreyRules = greyRules.map(({ text, source }) => parseRule(text, PARSING_MODE_DEFAULT, source))
    .filter((rule) => rule?.negative).map((rule) => ({ rule: rule.text, source: rule.source }));
  return { hostRules, ignoredGreyRules };
}

// Hosts (with the port, where the rule has one) that a Default-mode host
// rule matches although they are neither the named host nor a subdomain of
// it: other characters before it, more labels after it, its last label
// continued. A rule starting with "." matches below a dot only, so nothing
// goes before it.
function lookalikeHosts(pattern) {
  const { host, port } = splitPort(pattern);
  const subdomainsOnly = host.startsWith('.');
  const hosts = subdomainsOnly ? [] : [`x${host}`];
  const named = subdomainsOnly ? `www${host}` : host;
  if (port === null && !host.endsWith('.')) hosts.push(`${named}.evil.test`, `${named}x.test`);
  return port === null ? hosts : hosts.map((name) => `${name}:${port}`);
}

// --- Enterprise Mode site list XML ---------------------------------------

// The XML reader (service workers have no DOMParser): elements, attributes,
// text, CDATA, the predefined entities and character references; comments,
// processing instructions and the DOCTYPE are skipped. It checks what XML
// 1.0 requires of a document without a DTD: one root element, tags that
// nest, quoted attribute values without "<" and no attribute twice, names
// that are XML names, no "&" that is not a known entity or a character
// reference, no character XML forbids, no "]]>" in text and no "--" in a
// comment, nothing but white space, comments and processing instructions
// outside the root element, and the XML declaration only at the start.
// Line ends read as "\n", and white space in attribute values as spaces,
// as XML says. A malformed document throws an Error that names the fault
// and its line and column. An element is {name, attrs, children, text},
// where text is its own text (its children's not included).
//
// The work goes in steps, each returning by a deadline, so that a large list
// can be read in slices (readXmlInSlices) between which the browser's other
// events are handled.

// Characters XML forbids (surrogates pass: a string from a decoded response
// holds only paired ones).
const XML_FORBIDDEN_CHARACTER = /[^\t\n\r\x20-\uFFFD]/;
// How much of the document one check for forbidden characters covers.
const XML_CHECK_CHUNK = 1 << 20;
// ASCII: bit 1 may start a name, bit 2 may continue one.
const XML_NAME_CHARS = (() => {
  const table = new Uint8Array(128);
  for (let c = 0; c < 128; c++) {
    const ch = String.fromCharCode(c);
    if (/[A-Za-z_:]/.test(ch)) table[c] = 3;
    else if (/[0-9.-]/.test(ch)) table[c] = 2;
  }
  return table;
})();
// One character of a name beyond ASCII: one that may start a name, one that
// may continue it (a surrogate pair passes as its two halves).
const XML_NAME_START = /[\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u02FF\u0370-\u037D\u037F-\u1FFF\u200C\u200D\u2070-\u218F\u2C00-\u2FEF\u3001-\uD7FF\uF900-\uFDCF\uFDF0-\uFFFD\uD800-\uDBFF]/;
const XML_NAME_MORE = /[\u00B7\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u037D\u037F-\u1FFF\u200C\u200D\u203F\u2040\u2070-\u218F\u2C00-\u2FEF\u3001-\uD7FF\uF900-\uFDCF\uFDF0-\uFFFD\uD800-\uDFFF]/;
const XML_ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

// What elements without attributes or children share.
const XML_NO_ATTRIBUTES = Object.freeze({});
const XML_NO_CHILDREN = Object.freeze([]);

const isXmlSpace = (c) => c === 0x20 || c === 0x0a || c === 0x09 || c === 0x0d;

function xmlFail(text, what, at) {
  const before = text.slice(0, at);
  throw new Error(`${what} in the XML at line ${before.split('\n').length}, column ${at - before.lastIndexOf('\n')}`);
}

// The end of the XML name that starts at `at`, or `at` when none does.
function xmlNameEnd(text, at) {
  let end = at;
  for (; end < text.length; end++) {
    const c = text.charCodeAt(end);
    const allowed = c < 128 ? XML_NAME_CHARS[c] & (end === at ? 1 : 2)
      : (end === at ? XML_NAME_START : XML_NAME_MORE).test(text[end]);
    if (!allowed) break;
  }
  return end;
}

function xmlSpaceEnd(text, at) {
  while (at < text.length && isXmlSpace(text.charCodeAt(at))) at++;
  return at;
}

// The character data from `from` to `to` as it reads: line ends as "\n",
// entities resolved, and in an attribute value white space as spaces.
// `value` is the raw text (text.slice(from, to)).
function xmlCharacters(text, from, value, inAttribute) {
  if (!inAttribute && value.includes(']]>')) xmlFail(text, 'A "]]>" in text', from + value.indexOf(']]>'));
  if (value.includes('\r')) value = value.replace(/\r\n?/g, '\n');
  if (inAttribute && /[\t\n]/.test(value)) value = value.replace(/[\t\n]/g, ' ');
  if (!value.includes('&')) return value;
  let out = '';
  let last = 0;
  for (let amp = value.indexOf('&'); amp >= 0; amp = value.indexOf('&', last)) {
    const semicolon = value.indexOf(';', amp);
    const name = semicolon < 0 ? '' : value.slice(amp + 1, semicolon);
    let replacement = Object.hasOwn(XML_ENTITIES, name) ? XML_ENTITIES[name] : undefined;
    if (replacement === undefined) {
      const match = /^#(?:x([0-9a-fA-F]{1,6})|([0-9]{1,7}))$/.exec(name);
      const code = match ? parseInt(match[1] ?? match[2], match[1] ? 16 : 10) : -1;
      // Offsets within `value` are those of the text where no "\r" came before.
      if (code < 0) {
        xmlFail(text, /^[^\s&<>;]{1,64}$/.test(name) ? `Undefined entity "&${name};"` : 'A "&" that starts no entity', from + amp);
      }
      if (!(code === 9 || code === 10 || code === 13 || (code >= 0x20 && code <= 0xd7ff)
        || (code >= 0xe000 && code <= 0xfffd) || (code >= 0x10000 && code <= 0x10ffff))) {
        xmlFail(text, `Character reference "&${name};" to a character XML forbids`, from + amp);
      }
      replacement = String.fromCodePoint(code);
    }
    out += value.slice(last, amp) + replacement;
    last = semicolon + 1;
  }
  return out + value.slice(last);
}

// text.slice(from, to), the same string for the same short text: a site list
// repeats its few names and values thousands of times, and one string each
// is less for the garbage collector than a slice each.
function xmlShared(text, from, to, known) {
  if (to - from > 32) return text.slice(from, to);
  const slot = ((to - from) * 31 + text.charCodeAt(from) + text.charCodeAt(to - 1) * 7) & 1023;
  const found = known[slot];
  if (found !== undefined && found.length === to - from && text.startsWith(found, from)) return found;
  const value = text.slice(from, to);
  known[slot] = value;
  return value;
}

// A reader of `source` (the XML text). step(deadline) reads on until the
// document ends, returning true, or until performance.now() passes
// `deadline`, returning false; it throws on malformed input. root() is then
// the root element.
function createXmlReader(source) {
  const text = String(source);
  const document = { name: '#document', attrs: XML_NO_ATTRIBUTES, children: XML_NO_CHILDREN, text: '' };
  const state = {
    text, document, stack: [document], top: document, pos: text.charCodeAt(0) === 0xfeff ? 1 : 0,
    checkedTo: 0, hadDoctype: false, known: new Array(1024),
  };
  state.start = state.pos;
  return { step: (deadline = Infinity) => xmlStep(state, deadline), root: () => document.children[0] };
}

function xmlStep(state, deadline) {
  const { text, document, stack, known } = state;
  const { length } = text;
  while (state.checkedTo < length) {
    const chunk = text.slice(state.checkedTo, state.checkedTo + XML_CHECK_CHUNK);
    const bad = XML_FORBIDDEN_CHARACTER.exec(chunk);
    if (bad) {
      const code = chunk.charCodeAt(bad.index).toString(16).toUpperCase().padStart(4, '0');
      xmlFail(text, `A character XML forbids (U+${code})`, state.checkedTo + bad.index);
    }
    state.checkedTo += XML_CHECK_CHUNK;
    if (performance.now() >= deadline) return false;
  }
  let { pos, top } = state;
  let count = 0;
  while (pos < length) {
    if ((++count & 255) === 0 && performance.now() >= deadline) {
      state.pos = pos;
      state.top = top;
      return false;
    }
    const lt = text.indexOf('<', pos);
    if (lt !== pos) {
      const end = lt < 0 ? length : lt;
      if (top === document) {
        for (let at = pos; at < end; at++) if (!isXmlSpace(text.charCodeAt(at))) xmlFail(text, 'Text outside the root element', at);
      } else {
        top.text += xmlCharacters(text, pos, xmlShared(text, pos, end, known), false);
      }
      pos = end;
      continue;
    }
    const next = text.charCodeAt(pos + 1);
    if (next === 0x2f) {
      // An end tag: the open element's name, white space, ">".
      const { name } = top;
      const at = xmlSpaceEnd(text, pos + 2 + name.length);
      if (top === document || !text.startsWith(name, pos + 2) || text.charCodeAt(at) !== 0x3e
        || xmlNameEnd(text, pos + 2) !== pos + 2 + name.length) {
        const close = text.indexOf('>', pos);
        xmlFail(text, `Unexpected </${text.slice(pos + 2, close < 0 ? xmlNameEnd(text, pos + 2) : close).trim()}>`, pos);
      }
      stack.pop();
      top = stack[stack.length - 1];
      pos = at + 1;
      continue;
    }
    if (next === 0x21 || next === 0x3f) {
      state.top = top;
      pos = xmlMarkup(state, pos);
      continue;
    }
    // A start tag: its name, then attributes until ">" or "/>".
    const nameEnd = xmlNameEnd(text, pos + 1);
    if (nameEnd === pos + 1) xmlFail(text, 'Malformed tag', pos);
    const name = xmlShared(text, pos + 1, nameEnd, known);
    if (top === document && document.children.length) xmlFail(text, 'The XML must have exactly one root element: a second one', pos);
    let attrs = XML_NO_ATTRIBUTES;
    let at = nameEnd;
    for (;;) {
      const spaced = isXmlSpace(text.charCodeAt(at));
      at = xmlSpaceEnd(text, at);
      if (at >= length) xmlFail(text, 'Unterminated tag', pos);
      const c = text.charCodeAt(at);
      if (c === 0x3e || (c === 0x2f && text.charCodeAt(at + 1) === 0x3e)) {
        const element = { name, attrs, children: XML_NO_CHILDREN, text: '' };
        if (top.children === XML_NO_CHILDREN) top.children = [element];
        else top.children.push(element);
        if (c === 0x3e) {
          stack.push(element);
          top = element;
          pos = at + 1;
        } else {
          pos = at + 2;
        }
        break;
      }
      const attributeEnd = xmlNameEnd(text, at);
      if (!spaced || attributeEnd === at) xmlFail(text, `Malformed attributes in <${name}>`, at);
      const attribute = xmlShared(text, at, attributeEnd, known);
      at = xmlSpaceEnd(text, attributeEnd);
      if (text.charCodeAt(at) !== 0x3d) xmlFail(text, `Malformed attributes in <${name}>`, at);
      at = xmlSpaceEnd(text, at + 1);
      const quote = text.charCodeAt(at);
      if (quote !== 0x22 && quote !== 0x27) xmlFail(text, `Malformed attributes in <${name}>`, at);
      // The value's end, and whether it needs more than a copy.
      let close = at + 1;
      let plain = true;
      for (; close < length; close++) {
        const v = text.charCodeAt(close);
        if (v === quote) break;
        if (v === 0x3c) xmlFail(text, `A "<" in the value of attribute ${attribute} of <${name}>`, close);
        if (v === 0x26 || v < 0x20) plain = false;
      }
      if (close >= length) xmlFail(text, 'Unterminated tag', pos);
      if (attrs === XML_NO_ATTRIBUTES) attrs = {};
      else if (Object.hasOwn(attrs, attribute)) xmlFail(text, `Attribute ${attribute} twice in <${name}>`, at);
      const raw = xmlShared(text, at + 1, close, known);
      const value = plain ? raw : xmlCharacters(text, at + 1, raw, true);
      // An attribute named "__proto__" is an attribute, not the prototype.
      if (attribute === '__proto__') Object.defineProperty(attrs, attribute, { value, enumerable: true, writable: true, configurable: true });
      else attrs[attribute] = value;
      at = close + 1;
    }
  }
  state.pos = pos;
  state.top = top;
  if (stack.length > 1) throw new Error(`Unclosed <${top.name}> in the XML`);
  if (document.children.length !== 1) throw new Error('The XML must have exactly one root element');
  return true;
}

// Comments, CDATA sections, the DOCTYPE and processing instructions at
// `pos`; returns the position after them.
function xmlMarkup(state, pos) {
  const { text, document, top } = state;
  const skipTo = (marker, from, what) => {
    const at = text.indexOf(marker, from);
    if (at < 0) xmlFail(text, `Unterminated markup (a ${what} without "${marker}")`, pos);
    return at;
  };
  if (text.startsWith('<!--', pos)) {
    const end = skipTo('-->', pos + 4, 'comment');
    // The first "--" is the end's own unless the comment has one.
    const dashes = text.indexOf('--', pos + 4);
    if (dashes < end) xmlFail(text, 'A "--" inside a comment', dashes);
    return end + 3;
  }
  if (text.startsWith('<![CDATA[', pos)) {
    if (top === document) xmlFail(text, 'CDATA outside the root element', pos);
    const end = skipTo(']]>', pos + 9, 'CDATA section');
    const value = text.slice(pos + 9, end);
    top.text += value.includes('\r') ? value.replace(/\r\n?/g, '\n') : value;
    return end + 3;
  }
  if (text.startsWith('<!DOCTYPE', pos)) {
    if (top !== document || document.children.length || state.hadDoctype) xmlFail(text, 'A DOCTYPE after the start', pos);
    state.hadDoctype = true;
    // Its end: the first ">" outside quotes and outside the internal
    // subset, whose comments and processing instructions may hold anything.
    let quote = 0;
    let subset = false;
    for (let at = pos + 9; at < text.length; at++) {
      const c = text.charCodeAt(at);
      if (quote) {
        if (c === quote) quote = 0;
      } else if (subset && text.startsWith('<!--', at)) {
        at = skipTo('-->', at + 4, 'comment') + 2;
      } else if (subset && text.startsWith('<?', at)) {
        at = skipTo('?>', at + 2, 'processing instruction') + 1;
      } else if (c === 0x22 || c === 0x27) {
        quote = c;
      } else if (c === 0x5b) {
        subset = true;
      } else if (c === 0x5d) {
        subset = false;
      } else if (c === 0x3e && !subset) {
        return at + 1;
      }
    }
    xmlFail(text, 'Unterminated DOCTYPE', pos);
  }
  if (text.charCodeAt(pos + 1) === 0x3f) {
    const end = skipTo('?>', pos + 2, 'processing instruction');
    const targetEnd = xmlNameEnd(text, pos + 2);
    if (targetEnd === pos + 2) xmlFail(text, 'Malformed processing instruction', pos);
    if (text.slice(pos + 2, targetEnd).toLowerCase() === 'xml' && pos !== state.start) xmlFail(text, 'An XML declaration after the start', pos);
    return end + 2;
  }
  return xmlFail(text, 'Malformed markup', pos);
}

// The root element of an XML text (see createXmlReader), or throws. An
// element that readXmlInSlices returned is returned as is, so that what
// reads a site list takes either.
function parseXml(source) {
  if (source && typeof source === 'object' && typeof source.name === 'string' && Array.isArray(source.children)) return source;
  const reader = createXmlReader(source);
  reader.step();
  return reader.root();
}

// Reads an XML text in slices of about `sliceMs` of work, awaiting
// `pause()` between them (by default a macrotask, so that the browser's
// events run). Resolves with the root element; rejects on malformed input.
async function readXmlInSlices(source, { sliceMs = 5, pause = nextTask } = {}) {
  const reader = createXmlReader(source);
  while (!reader.step(performance.now() + sliceMs)) await pause();
  return reader.root();
}

function nextTask() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

function childElements(element, name) {
  return element.children.filter((child) => child.name === name);
}

// The element's own text, without that of its children, trimmed.
function ownText(element) {
  return element.text.trim();
}

function isTrue(value) {
  return String(value ?? '').trim().toLowerCase() === 'true';
}

// Turns an Enterprise Mode site list (v.1 or v.2) into rule strings:
// {version, schema: 1|2, switchRules, greyRules, neutralRules}, where
// neutralRules are the texts of switchRules that come from v.2 entries
// whose <open-in> is None (sign-in servers and the like, which stay
// wherever a navigation started).
//   v.1: every <domain> and <path> under <emie> or <docMode> switches, one
//        with exclude="true" stays (a "!" rule); doNotTransition="true"
//        makes it a grey-list rule (neither browser hands it over).
//   v.2: a <site> whose <open-in> is IE11 switches; any other (MSEdge, None,
//        missing) stays (a "!" rule, so that it wins over shorter entries).
function parseEnterpriseSiteList(xml) {
  const root = parseXml(xml);
  const switchRules = [];
  const greyRules = [];
  const neutralRules = [];
  if (root.name === 'rules') {
    for (const section of root.children) {
      if (section.name !== 'emie' && section.name !== 'docMode') continue;
      for (const domain of childElements(section, 'domain')) {
        const host = ownText(domain).replace(/\/+$/, '');
        if (!host) continue;
        addV1Rule(host, domain.attrs, switchRules, greyRules);
        for (const path of childElements(domain, 'path')) {
          let value = ownText(path);
          if (!value) continue;
          if (!value.startsWith('/')) value = `/${value}`;
          addV1Rule(host + value, path.attrs, switchRules, greyRules);
        }
      }
    }
    return { schema: 1, version: root.attrs.version ?? '', switchRules, greyRules, neutralRules };
  }
  if (root.name === 'site-list') {
    for (const site of childElements(root, 'site')) {
      const url = (site.attrs.url ?? '').trim();
      if (!url) continue;
      const openIn = childElements(site, 'open-in').map(ownText)[0] ?? '';
      if (openIn.toLowerCase() === 'ie11') switchRules.push(siteRule(url));
      else switchRules.push(`!${siteRule(url)}`);
      if (openIn.toLowerCase() === 'none') neutralRules.push(switchRules.at(-1));
    }
    return { schema: 2, version: root.attrs.version ?? '', switchRules, greyRules, neutralRules };
  }
  throw new Error(`Not an Enterprise Mode site list: the root element is <${root.name}>, not <rules> or <site-list>`);
}

// An entry with a scheme or a port but no path ("http://a.test",
// "a.test:8080") means the whole site: as a rule it needs its "/".
function siteRule(url) {
  const match = /^(?:[a-z][a-z0-9+.-]*:\/\/)?([^/]*)$/i.exec(url);
  if (match && (match[0] !== match[1] || /:[0-9]+$/.test(match[1]))) return `${url}/`;
  return url;
}

function addV1Rule(rule, attrs, switchRules, greyRules) {
  rule = siteRule(rule);
  if (isTrue(attrs.doNotTransition)) greyRules.push(rule);
  else if (isTrue(attrs.exclude)) switchRules.push(`!${rule}`);
  else switchRules.push(rule);
}

if (typeof module === 'object' && module.exports) {
  module.exports = {
    PARSING_MODE_DEFAULT, PARSING_MODE_IE, normalizeParsingMode, parseRule, writtenRule, compileRules, compileRuleLists, indexedRules, pushTo, deferredRuleLists, compiledRuleSet,
    buildSiteList, decide,
    ieSideAction, describeDecision, ruleSourceName, ruleWarnings, parseXml, readXmlInSlices, nextTask,
    parseEnterpriseSiteList,
  };
}

// Site lists: which top-level URLs open in Internet Explorer.
//
// Rules are strings in Legacy Browser Support's syntax ("example.com",
// "example.com/path", "http://example.com/path", "//example.com/path", "*",
// each optionally inverted with a leading "!"). They come from the policy
// directly or from an Enterprise Mode site list XML (schema v.1 `<rules>` or
// v.2 `<site-list>`), which is turned into the same rule strings.
//
// Deciding: the longest matching rule of the site list wins; a "!" rule that
// wins means "stay". A URL matched by the grey list (same longest-rule logic)
// never switches. Only http: and https: URLs are ever considered.
//
// A compiled rule set is indexed by host, so a decision costs a few map
// lookups per host name however many rules there are:
//   - "Default" mode: a rule without "/" matches when it is a substring of
//     the host name (looked up by every substring of the host whose length
//     some rule has); a rule with "/" is a prefix of the URL, so its host
//     part is the URL's host exactly (looked up by host).
//   - "IESiteListMode": a rule without "/" matches the host or a subdomain
//     of it (looked up by the host and each parent domain); a rule with "/"
//     matches that host or a subdomain, then a case-insensitive path prefix.
//
// Plain script: the Chromium service worker loads it with importScripts,
// Firefox from background.scripts, node's tests with require.

const PARSING_MODE_DEFAULT = 'Default';
const PARSING_MODE_IE = 'IESiteListMode';

// Accepts the policy's value: the names or Chrome's numbers (0, 1).
function normalizeParsingMode(value) {
  if (value === 1 || value === '1' || value === PARSING_MODE_IE) return PARSING_MODE_IE;
  return PARSING_MODE_DEFAULT;
}

// One rule string into a record. Returns null for an empty rule.
// {text, negative, pattern, kind: 'all'|'host'|'path'|'prefix', scheme,
//  host, port, path, source}
function parseRule(text, mode, source) {
  let pattern = String(text).trim();
  if (!pattern) return null;
  const negative = pattern.startsWith('!');
  if (negative) pattern = pattern.slice(1).trim();
  if (!pattern) return null;
  const rule = { text: String(text).trim(), negative, pattern, length: pattern.length, source, scheme: null, host: '', port: null, path: '' };
  if (pattern === '*') return { ...rule, kind: 'all' };
  if (!pattern.includes('/')) return { ...rule, kind: 'host', host: pattern.toLowerCase() };

  // Split "[scheme:]//host[:port]/path" or "host[:port]/path".
  let rest = pattern;
  const schemeMatch = /^([a-zA-Z][a-zA-Z0-9+.-]*):\/\//.exec(rest);
  if (schemeMatch) {
    rule.scheme = `${schemeMatch[1].toLowerCase()}:`;
    rest = rest.slice(schemeMatch[0].length);
  } else if (rest.startsWith('//')) {
    rest = rest.slice(2);
  }
  const slash = rest.indexOf('/');
  if (slash < 0) {
    // "http://exam" is a prefix of "http://example.com/...": the host part
    // is not complete, so no host lookup can find it.
    return { ...rule, kind: 'prefix', prefix: pattern.toLowerCase() };
  }
  const authority = rest.slice(0, slash).toLowerCase();
  const colon = authority.lastIndexOf(':');
  if (colon >= 0 && /^[0-9]*$/.test(authority.slice(colon + 1))) {
    rule.host = authority.slice(0, colon);
    rule.port = authority.slice(colon + 1);
  } else {
    rule.host = authority;
  }
  rule.path = rest.slice(slash);
  if (mode === PARSING_MODE_IE) rule.path = rule.path.toLowerCase();
  return { ...rule, kind: 'path' };
}

// Compiles rule strings (from any number of sources) into an indexed set.
// `entries` are {text, source} or plain strings.
function compileRules(entries, mode) {
  const set = { mode, count: 0, unindexed: [], byHost: new Map(), byPathHost: new Map(), hostLengths: new Set() };
  for (const entry of entries) {
    const text = typeof entry === 'string' ? entry : entry.text;
    const source = typeof entry === 'string' ? 'policy' : entry.source;
    const rule = parseRule(text, mode, source);
    if (!rule) continue;
    set.count++;
    if (rule.kind === 'all' || rule.kind === 'prefix' || (rule.kind === 'host' && !rule.host)) {
      set.unindexed.push(rule);
    } else if (rule.kind === 'host') {
      pushTo(set.byHost, rule.host, rule);
      set.hostLengths.add(rule.host.length);
    } else {
      // Default mode keys path rules by the URL's host[:port] as written;
      // IESiteListMode by host name, checking the port in the rule.
      const key = mode === PARSING_MODE_IE || rule.port === null ? rule.host : `${rule.host}:${rule.port}`;
      pushTo(set.byPathHost, key, rule);
    }
  }
  set.hostLengths = [...set.hostLengths].sort((a, b) => a - b);
  return set;
}

function pushTo(map, key, value) {
  const list = map.get(key);
  if (list) list.push(value);
  else map.set(key, [value]);
}

// The URL's parts the rules look at; null when it is not an absolute URL.
function urlParts(url) {
  let parsed;
  try {
    parsed = url instanceof URL ? url : new URL(url);
  } catch {
    return null;
  }
  return {
    href: parsed.href,
    scheme: parsed.protocol,
    hostname: parsed.hostname,
    host: parsed.host, // with a port only when it is not the scheme's default
    port: parsed.port,
    pathAndQuery: parsed.pathname + parsed.search,
  };
}

// Host names to look up: in Default mode every substring whose length some
// rule has, in IESiteListMode the host and each parent domain.
function hostKeys(hostname, set) {
  const keys = [];
  if (set.mode === PARSING_MODE_IE) {
    // An address has no parent domains.
    if (/^[0-9.]+$/.test(hostname) || hostname.startsWith('[')) return [hostname];
    for (let at = 0; at >= 0; at = hostname.indexOf('.', at) + 1 || -1) keys.push(hostname.slice(at));
    return keys;
  }
  for (const length of set.hostLengths) {
    if (length > hostname.length) break;
    for (let start = 0; start + length <= hostname.length; start++) keys.push(hostname.slice(start, start + length));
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

function unindexedRuleMatches(rule, parts) {
  if (rule.kind === 'all') return true;
  // A rule with an incomplete host is a literal prefix of the URL, written
  // with its scheme, with "//" or with neither.
  const withoutScheme = parts.href.slice(parts.scheme.length);
  return parts.href.startsWith(rule.prefix) || withoutScheme.startsWith(rule.prefix)
    || withoutScheme.slice(2).startsWith(rule.prefix);
}

// The longest rule of `set` that matches, or null. On equal length the
// inverted rule wins: when in doubt, stay.
function longestMatch(set, parts) {
  let best = null;
  const consider = (rule) => {
    if (!best || rule.length > best.length || (rule.length === best.length && rule.negative && !best.negative)) best = rule;
  };
  for (const rule of set.unindexed) if (unindexedRuleMatches(rule, parts)) consider(rule);
  if (set.byHost.size || set.byPathHost.size) {
    const keys = hostKeys(parts.hostname, set);
    for (const key of keys) for (const rule of set.byHost.get(key) ?? []) consider(rule);
    if (set.mode === PARSING_MODE_IE) {
      for (const key of keys) {
        for (const rule of set.byPathHost.get(key) ?? []) if (pathRuleMatches(rule, parts, set.mode)) consider(rule);
      }
    } else {
      for (const rule of set.byPathHost.get(parts.host) ?? []) if (pathRuleMatches(rule, parts, set.mode)) consider(rule);
    }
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
    greySet: compileRules(greyRules, parsingMode),
  };
}

// Whether `url` opens in Internet Explorer. Returns
// {action: 'switch'|'stay', reason, rule, source}, where reason is
// 'protocol' (not http/https), 'greylist', 'sitelist' or 'default' (no rule
// matched), and rule/source name the deciding rule.
function decide(siteList, url) {
  const parts = urlParts(url);
  if (!parts || (parts.scheme !== 'http:' && parts.scheme !== 'https:')) {
    return { action: 'stay', reason: 'protocol', rule: null, source: null };
  }
  if (!siteList) return { action: 'stay', reason: 'default', rule: null, source: null };
  const grey = longestMatch(siteList.greySet, parts);
  if (grey && !grey.negative) return { action: 'stay', reason: 'greylist', rule: grey.text, source: grey.source };
  const rule = longestMatch(siteList.switchSet, parts);
  if (!rule) return { action: 'stay', reason: 'default', rule: null, source: null };
  return { action: rule.negative ? 'stay' : 'switch', reason: 'sitelist', rule: rule.text, source: rule.source };
}

// --- Enterprise Mode site list XML ---------------------------------------

// A small XML reader (service workers have no DOMParser): elements,
// attributes, text, CDATA and the predefined and numeric entities; comments,
// processing instructions and the DOCTYPE are skipped. Returns the root
// element {name, attrs, children, text} or throws an Error on malformed input.
function parseXml(source) {
  const text = String(source).replace(/^\uFEFF/, '');
  const root = { name: '#document', attrs: {}, children: [], text: '' };
  const stack = [root];
  const fail = (what, at) => { throw new Error(`${what} in the XML at offset ${at}`); };
  const skipTo = (marker, from) => {
    const at = text.indexOf(marker, from);
    if (at < 0) fail(`Unterminated markup (no "${marker}")`, from);
    return at + marker.length;
  };
  let pos = 0;
  while (pos < text.length) {
    const top = stack[stack.length - 1];
    const lt = text.indexOf('<', pos);
    if (lt !== pos) {
      const end = lt < 0 ? text.length : lt;
      top.text += decodeEntities(text.slice(pos, end));
      pos = end;
      continue;
    }
    if (text.startsWith('<!--', pos)) {
      pos = skipTo('-->', pos + 4);
    } else if (text.startsWith('<![CDATA[', pos)) {
      const end = skipTo(']]>', pos + 9);
      top.text += text.slice(pos + 9, end - 3);
      pos = end;
    } else if (text.startsWith('<?', pos)) {
      pos = skipTo('?>', pos + 2);
    } else if (text.startsWith('<!', pos)) {
      // A DOCTYPE, perhaps with an internal subset in brackets.
      const bracket = text.indexOf('[', pos);
      const close = text.indexOf('>', pos);
      pos = bracket >= 0 && bracket < close ? skipTo('>', skipTo(']', bracket)) : skipTo('>', pos);
    } else if (text.startsWith('</', pos)) {
      const end = skipTo('>', pos);
      const name = text.slice(pos + 2, end - 1).trim();
      if (stack.length < 2 || top.name !== name) fail(`Unexpected </${name}>`, pos);
      stack.pop();
      pos = end;
    } else {
      // A start tag: its end is the first ">" outside quotes.
      let end = text.indexOf('>', pos);
      if (end >= 0 && /["']/.test(text.slice(pos, end))) end = endOfQuotedTag(text, pos);
      if (end < 0) fail('Unterminated tag', pos);
      let inner = text.slice(pos + 1, end);
      const selfClosing = inner.endsWith('/');
      if (selfClosing) inner = inner.slice(0, -1);
      const name = /^[^\s/>=<"']+/.exec(inner)?.[0];
      if (!name) fail('Malformed tag', pos);
      const rest = inner.slice(name.length);
      if (rest.replace(ATTRIBUTE, '').trim()) fail(`Malformed attributes in <${name}>`, pos);
      const element = { name, attrs: parseAttributes(rest), children: [], text: '' };
      top.children.push(element);
      if (!selfClosing) stack.push(element);
      pos = end + 1;
    }
  }
  if (stack.length > 1) throw new Error(`Unclosed <${stack[stack.length - 1].name}> in the XML`);
  const elements = root.children;
  if (elements.length !== 1) throw new Error('The XML must have exactly one root element');
  return elements[0];
}

// The first ">" after `from` that is not inside a quoted value, or -1.
function endOfQuotedTag(text, from) {
  let quote = '';
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === quote) quote = '';
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === '>') {
      return i;
    }
  }
  return -1;
}

const ATTRIBUTE = /\s+([^\s=/>]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g;

function parseAttributes(source) {
  const attrs = {};
  for (const match of source.matchAll(ATTRIBUTE)) attrs[match[1]] = decodeEntities(match[2] ?? match[3]);
  return attrs;
}

function decodeEntities(text) {
  if (!text.includes('&')) return text;
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|amp|lt|gt|quot|apos);/g, (whole, name) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" }[name];
  });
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
// {version, schema: 1|2, switchRules, greyRules}.
//   v.1: every <domain> and <path> under <emie> or <docMode> switches, one
//        with exclude="true" stays (a "!" rule); doNotTransition="true"
//        makes it a grey-list rule (neither browser hands it over).
//   v.2: a <site> whose <open-in> is IE11 switches; any other (MSEdge, None,
//        missing) stays (a "!" rule, so that it wins over shorter entries).
function parseEnterpriseSiteList(xml) {
  const root = parseXml(xml);
  const switchRules = [];
  const greyRules = [];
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
    return { schema: 1, version: root.attrs.version ?? '', switchRules, greyRules };
  }
  if (root.name === 'site-list') {
    for (const site of childElements(root, 'site')) {
      const url = (site.attrs.url ?? '').trim();
      if (!url) continue;
      const openIn = childElements(site, 'open-in').map(ownText)[0] ?? '';
      if (openIn.toLowerCase() === 'ie11') switchRules.push(siteRule(url));
      else switchRules.push(`!${siteRule(url)}`);
    }
    return { schema: 2, version: root.attrs.version ?? '', switchRules, greyRules };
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
    PARSING_MODE_DEFAULT, PARSING_MODE_IE, normalizeParsingMode, parseRule, compileRules, buildSiteList, decide,
    parseXml, parseEnterpriseSiteList,
  };
}

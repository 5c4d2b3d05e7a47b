// The site list matcher and the Enterprise Mode XML reader, as a table of
// URLs, rules and the expected decision with the rule that decided it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const {
  buildSiteList, decide, describeDecision, ruleWarnings, parseEnterpriseSiteList, parseXml, PARSING_MODE_DEFAULT,
  PARSING_MODE_IE,
} = require('../../extension/sitelist.js');
import { messagesIn } from './messages.mjs';

const D = PARSING_MODE_DEFAULT;
const IE = PARSING_MODE_IE;

// [mode, switch rules, grey rules, url, action, deciding rule (null: none), reason]
const cases = [
  // The parsing-mode policy's own examples, rules "example.com" and "acme.com/abc".
  ...[D, IE].flatMap((mode) => [
    [mode, ['example.com', 'acme.com/abc'], [], 'http://example.com/', 'switch', 'example.com'],
    [mode, ['example.com', 'acme.com/abc'], [], 'http://subdomain.example.com/', 'switch', 'example.com'],
    [mode, ['example.com', 'acme.com/abc'], [], 'http://acme.com/abc', 'switch', 'acme.com/abc'],
  ]),
  [D, ['example.com', 'acme.com/abc'], [], 'http://notexample.com/', 'switch', 'example.com'],
  [D, ['example.com', 'acme.com/abc'], [], 'http://example.com.invalid.com/', 'switch', 'example.com'],
  [D, ['example.com', 'acme.com/abc'], [], 'http://example.comabc/', 'switch', 'example.com'],
  [IE, ['example.com', 'acme.com/abc'], [], 'http://notexample.com/', 'stay', null, 'default'],
  [IE, ['example.com', 'acme.com/abc'], [], 'http://example.com.invalid.com/', 'stay', null, 'default'],
  [IE, ['example.com', 'acme.com/abc'], [], 'http://example.comabc/', 'stay', null, 'default'],
  [D, ['example.com', 'acme.com/abc'], [], 'http://acme.com/ABC', 'stay', null, 'default'],
  [IE, ['example.com', 'acme.com/abc'], [], 'http://acme.com/ABC', 'switch', 'acme.com/abc'],

  // The longest rule wins; "!" inverts: "!foo.example.com" is longer than "example.com".
  [D, ['example.com', '!foo.example.com'], [], 'http://foo.example.com/', 'stay', '!foo.example.com', 'sitelist'],
  [D, ['example.com', '!foo.example.com'], [], 'http://bar.example.com/', 'switch', 'example.com'],
  [D, ['!example.com', 'example.com/app'], [], 'https://example.com/app/x', 'switch', 'example.com/app'],
  [D, ['!example.com', 'example.com/app'], [], 'https://example.com/other', 'stay', '!example.com', 'sitelist'],
  [IE, ['intranet.example', '!intranet.example/public'], [], 'http://hr.intranet.example/Public/x', 'stay', '!intranet.example/public', 'sitelist'],
  // The "!" counts: "!example.com" is the longer.
  [D, ['example.com', '!example.com'], [], 'http://example.com/', 'stay', '!example.com', 'sitelist'],

  // "*" matches every http(s) URL, and only those.
  [D, ['*'], [], 'https://anything.test/x', 'switch', '*'],
  [D, ['*', '!public.test'], [], 'https://www.public.test/', 'stay', '!public.test', 'sitelist'],
  ...['file:///c:/x.hta', 'ftp://example.com/', 'javascript:alert(1)', 'chrome-extension://abc/popup.html',
    'moz-extension://abc/x', 'about:blank', 'data:text/html,x', 'not a url'].map(
    (url) => [D, ['*'], [], url, 'stay', null, 'protocol']),

  // A grey-list rule longer than the site list's keeps the URL in the browser.
  [D, ['*'], ['sso.test'], 'http://login.sso.test/', 'stay', 'sso.test', 'greylist'],
  [IE, ['example.com'], ['example.com/login'], 'http://www.example.com/LOGIN/x', 'stay', 'example.com/login', 'greylist'],
  [D, [], ['example.com'], 'http://example.com/', 'stay', 'example.com', 'greylist'],

  // Rules with "/": scheme, "//", port; Default compares the host exactly.
  [D, ['https://secure.test/app'], [], 'https://secure.test/app/1', 'switch', 'https://secure.test/app'],
  [D, ['https://secure.test/app'], [], 'http://secure.test/app/1', 'stay', null, 'default'],
  [D, ['//secure.test/app'], [], 'http://secure.test/app', 'switch', '//secure.test/app'],
  [D, ['secure.test/app'], [], 'http://www.secure.test/app', 'stay', null, 'default'],
  [IE, ['secure.test/app'], [], 'http://www.secure.test/APP', 'switch', 'secure.test/app'],
  [D, ['legacy.test:8080/'], [], 'http://legacy.test:8080/x', 'switch', 'legacy.test:8080/'],
  [D, ['legacy.test:8080/'], [], 'http://legacy.test/x', 'stay', null, 'default'],
  [IE, ['legacy.test:8080/'], [], 'http://app.legacy.test:8080/', 'switch', 'legacy.test:8080/'],
  [IE, ['legacy.test:8080/'], [], 'http://legacy.test:8081/', 'stay', null, 'default'],
  [D, ['search.test/q?lang=de'], [], 'http://search.test/q?lang=de&x=1', 'switch', 'search.test/q?lang=de'],
  // Host rules are case-insensitive; an address has no parent domains.
  [IE, ['Example.COM'], [], 'http://WWW.example.com/', 'switch', 'Example.COM'],
  [IE, ['0.1'], [], 'http://10.0.0.1/', 'stay', null, 'default'],
  [IE, ['10.0.0.1'], [], 'http://10.0.0.1/', 'switch', '10.0.0.1'],
  [D, [], [], 'http://example.com/', 'stay', null, 'default'],
];

// Checks one table: the decision, the deciding rule as written and, where
// a row gives them, the longest matching rule of each list [site, grey].
function checkDecisions(table) {
  for (const [mode, switchRules, greyRules, url, action, rule, reason = 'sitelist', matches] of table) {
    const siteList = buildSiteList({ switchRules, greyRules, mode });
    const decision = decide(siteList, url);
    const got = { action: decision.action, rule: decision.rule, reason: decision.reason };
    const want = { action, rule, reason };
    if (matches) {
      got.matches = [decision.siteMatch?.rule ?? null, decision.greyMatch?.rule ?? null];
      want.matches = matches;
    }
    assert.deepEqual(got, want, `${mode} ${JSON.stringify(switchRules)} grey ${JSON.stringify(greyRules)}: ${url}`);
  }
}

test('decide: rules, URLs and the deciding rule', () => checkDecisions(cases));

// Where navbridge once decided otherwise than Legacy Browser Support: one
// table per kind of case, in both parsing modes.
const bothModes = (rows) => [D, IE].flatMap((mode) => rows.map((row) => [mode, ...row]));
const lbsGroups = {
  // A host rule is matched against the URL's host and port.
  'host rules with a port': [
    ...bothModes([
      [['example.net:8080'], [], 'http://example.net:8080/', 'switch', 'example.net:8080'],
      [['lol.com:3000'], [], 'http://lol.com:3000/something', 'switch', 'lol.com:3000'],
      [['example.net:8080'], [], 'http://www.example.net:8080/', 'switch', 'example.net:8080'],
      [['example.net:8080'], [], 'http://example.net/', 'stay', null, 'default'],
      [['example.net:8080'], [], 'http://example.net:8081/', 'stay', null, 'default'],
    ]),
    [D, ['example.net:8080'], [], 'http://myexample.net:8080/', 'switch', 'example.net:8080'],
    [IE, ['example.net:8080'], [], 'http://myexample.net:8080/', 'stay', null, 'default'],
  ],
  // Default mode compares a path rule without a port with the URL's port removed.
  'path rules without a port': [
    ...bothModes([
      [['contoso.com/hello'], [], 'https://contoso.com:8080/hello', 'switch', 'contoso.com/hello'],
      [['example.com/'], [], 'http://example.com:2000/something', 'switch', 'example.com/'],
      [['http://example.com/app'], [], 'http://example.com:2000/app', 'switch', 'http://example.com/app'],
      [['example.com:8080/'], [], 'http://example.com:2000/something', 'stay', null, 'default'],
    ]),
  ],
  // A rule with a scheme or "//" and no path means that host (Default) or
  // that host and its subdomains (IESiteListMode), for that scheme.
  'scheme or "//" without a path': [
    ...bothModes([
      [['HTTP://EXAMPLE.COM'], [], 'http://example.com/x', 'switch', 'HTTP://EXAMPLE.COM'],
      [['HTTP://EXAMPLE.COM'], [], 'http://example.com.evil.com/', 'stay', null, 'default'],
      [['HTTP://EXAMPLE.COM'], [], 'https://example.com/', 'stay', null, 'default'],
      [['//Example.Com'], [], 'https://example.com/', 'switch', '//Example.Com'],
      [['//Example.Com'], [], 'http://example.com.evil.com/', 'stay', null, 'default'],
      [['http://exam'], [], 'http://example.com/', 'stay', null, 'default'],
    ]),
    [D, ['HTTP://EXAMPLE.COM'], [], 'http://www.example.com/', 'stay', null, 'default'],
    [IE, ['HTTP://EXAMPLE.COM'], [], 'http://www.example.com/', 'switch', 'HTTP://EXAMPLE.COM'],
  ],
  // The longest rule of both lists decides; the site list's wins a tie,
  // except that its "*" yields to a grey "*".
  'grey list against site list': [
    ...bothModes([
      [['foo.invalid.com'], ['invalid.com'], 'http://foo.invalid.com/', 'switch', 'foo.invalid.com', 'sitelist',
        ['foo.invalid.com', 'invalid.com']],
      [['example.com'], ['example.com'], 'http://example.com/', 'switch', 'example.com', 'sitelist', ['example.com', 'example.com']],
      [['*'], ['*'], 'http://example.com/', 'stay', '*', 'greylist', ['*', '*']],
      [['example.com'], ['*'], 'http://example.com/', 'switch', 'example.com', 'sitelist', ['example.com', '*']],
      [['example.com/login/form'], ['example.com'], 'http://example.com/login/form', 'switch', 'example.com/login/form',
        'sitelist', ['example.com/login/form', 'example.com']],
      [['!example.com/x'], ['example.com'], 'http://example.com/x', 'stay', '!example.com/x', 'sitelist',
        ['!example.com/x', 'example.com']],
    ]),
  ],
  // "!" rules in the grey list are ignored; the next grey rule counts.
  '"!" in the grey list': [
    ...bothModes([
      [['*'], ['sso.test', '!app.sso.test'], 'http://app.sso.test/', 'stay', 'sso.test', 'greylist'],
      [['*'], ['!app.sso.test/yes'], 'http://app.sso.test/yes', 'switch', '*', 'sitelist', ['*', null]],
    ]),
  ],
  // A rule's length counts its "!"; of equally long rules the first listed wins.
  'length and ties': [
    ...bothModes([
      [['!sub.example.com', 'sub.example.com/'], [], 'http://sub.example.com/', 'stay', '!sub.example.com'],
      [['sub.example.com/', '!sub.example.com'], [], 'http://sub.example.com/', 'switch', 'sub.example.com/'],
    ]),
  ],
  // IESiteListMode writes rules as Microsoft's site list tools do; Default
  // mode takes them as written.
  'rules written as site list tools write them': [
    [IE, ['/Example.Com'], [], 'http://www.example.com/', 'switch', '/Example.Com'],
    [D, ['/Example.Com'], [], 'http://www.example.com/', 'stay', null, 'default'],
    [IE, ['User@Example.Com:8080/Test'], [], 'http://example.com:8080/TEST/x', 'switch', 'User@Example.Com:8080/Test'],
    [IE, ['User@Example.Com:8080/Test'], [], 'http://example.com/TEST/x', 'stay', null, 'default'],
    [D, ['User@Example.Com:8080/Test'], [], 'http://example.com:8080/Test/x', 'stay', null, 'default'],
    [IE, ['http://example.com/path?q#f'], [], 'http://example.com/path/x', 'switch', 'http://example.com/path?q#f'],
    [D, ['http://example.com/path?q#f'], [], 'http://example.com/path/x', 'stay', null, 'default'],
    [IE, ['대한민국'], [], 'http://대한민국/', 'switch', '대한민국'],
    [IE, ['대한민국/A'], [], 'http://xn--3e0bs9hfvinn1a/a/b', 'switch', '대한민국/A'],
    [D, ['대한민국'], [], 'http://대한민국/', 'stay', null, 'default'],
  ],
};

for (const [group, table] of Object.entries(lbsGroups)) {
  test(`decide as Legacy Browser Support: ${group}`, () => checkDecisions(table));
}

test('decide: without a site list nothing switches', () => {
  assert.equal(decide(null, 'http://example.com/').action, 'stay');
});

test('decide: the deciding rule names its source', () => {
  const siteList = buildSiteList({
    switchRules: [{ text: 'a.test', source: 'policy' }, { text: 'a.test/x', source: 'xml' }],
  });
  assert.equal(decide(siteList, 'http://a.test/x').source, 'xml');
  assert.equal(decide(siteList, 'http://a.test/y').source, 'policy');
});

test('describeDecision names the deciding rule and, where both lists matched, both and the winner', () => {
  const table = [
    [['*'], [], 'file:///c:/x.hta', 'Stays in this browser: only http and https URLs switch'],
    [['a.test'], [], 'http://b.test/', 'Stays in this browser: no rule matches'],
    [['Example.com/App'], [], 'http://example.com/App/1',
      'Opens in Internet Explorer: site list rule "Example.com/App" (policy, 15 characters)'],
    [[], ['sso.test'], 'http://sso.test/',
      'Stays in this browser: grey list rule "sso.test" (policy, 8 characters); no site list rule matches'],
    [['foo.invalid.com'], ['invalid.com'], 'http://foo.invalid.com/',
      'Opens in Internet Explorer: site list rule "foo.invalid.com" (policy, 15 characters) wins over grey list rule '
      + '"invalid.com" (policy, 11 characters): a site list rule at least as long as the grey list\'s decides'],
    [['example.com'], ['example.com/login'], 'http://example.com/login',
      'Stays in this browser: grey list rule "example.com/login" (policy, 17 characters) wins over site list rule '
      + '"example.com" (policy, 11 characters): it is longer'],
    [['*'], ['*'], 'http://example.com/',
      'Stays in this browser: grey list rule "*" (policy, 1 character) wins over site list rule "*" (policy, 1 character): '
      + 'the site list\'s "*" yields to any grey list rule'],
  ];
  const english = messagesIn('en');
  for (const [switchRules, greyRules, url, text] of table) {
    assert.equal(describeDecision(decide(buildSiteList({ switchRules, greyRules }), url), english), text, url);
  }
  // A rule from the downloaded list is named so, in the browser's language.
  const fromList = decide(buildSiteList({ switchRules: [{ text: 'a.test', source: 'site list' }] }), 'http://a.test/');
  assert.equal(describeDecision(fromList, english), 'Opens in Internet Explorer: site list rule "a.test" (site list, 6 characters)');
  assert.equal(describeDecision(fromList, messagesIn('de')),
    'Wird in Internet Explorer geöffnet: Websitelisten-Regel „a.test“ (Websiteliste, 6 Zeichen)');
});

test('ruleWarnings: Default-mode host rules with the other hosts they match, ignored grey "!" rules', () => {
  const switchRules = ['corp.test', 'corp.test/app', '!x.test', 'legacy.test:8080', '.sub.test', '*', 'HTTP://A.TEST']
    .map((text) => ({ text, source: 'policy' }));
  const greyRules = [{ text: '!app.sso.test', source: 'policy' }, { text: 'sso.test', source: 'policy' }];
  const warned = ruleWarnings({ switchRules, greyRules, mode: D });
  assert.deepEqual(warned, {
    hostRules: [
      { rule: 'corp.test', source: 'policy', alsoMatches: ['xcorp.test', 'corp.test.evil.test', 'corp.testx.test'] },
      { rule: 'legacy.test:8080', source: 'policy', alsoMatches: ['xlegacy.test:8080'] },
      { rule: '.sub.test', source: 'policy', alsoMatches: ['www.sub.test.evil.test', 'www.sub.testx.test'] },
    ],
    ignoredGreyRules: [{ rule: '!app.sso.test', source: 'policy' }],
  });
  // Each named host does switch in Default mode and not in IESiteListMode.
  for (const { rule, alsoMatches } of warned.hostRules) {
    for (const host of alsoMatches) {
      for (const [mode, action] of [[D, 'switch'], [IE, 'stay']]) {
        assert.equal(decide(buildSiteList({ switchRules: [rule], mode }), `http://${host}/`).action, action, `${mode} ${rule}: ${host}`);
      }
    }
  }
  assert.deepEqual(ruleWarnings({ switchRules, greyRules: [], mode: IE }), { hostRules: [], ignoredGreyRules: [] });
});

// Schema v.1 as in Microsoft's Enterprise Mode guidance: <emie> and
// <docMode> domains and paths switch, exclude="true" stays.
const v1 = `<?xml version="1.0" encoding="utf-8"?>
<!-- site list -->
<rules version="1">
  <emie>
    <domain exclude="false">fabrikam.com
      <path exclude="true">/products</path>
    </domain>
    <domain exclude="true">contoso.com
      <path>/travel</path>
    </domain>
    <domain doNotTransition="true">sso.fabrikam.com</domain>
  </emie>
  <docMode>
    <domain docMode="7">docs.example</domain>
    <domain exclude="true" docMode="9">other.example<path docMode="5">/old</path></domain>
  </docMode>
</rules>`;

// Schema v.2: <site url> with <open-in>IE11</open-in> switches, others stay.
const v2 = `<site-list version="205">
  <created-by><tool>EMIESiteListManager</tool><version>10586</version><date-created>10/20/2016</date-created></created-by>
  <site url="www.contoso.com"><compat-mode>IE8Enterprise</compat-mode><open-in>IE11</open-in></site>
  <site url="www.contoso.com/travel"><compat-mode>Default</compat-mode><open-in>MSEdge</open-in></site>
  <site url="contoso.com/about"><open-in app="true">IE11</open-in></site>
  <site url="fabrikam.com:8080"><open-in>IE11</open-in></site>
  <site url="microsoft.com"><open-in>None</open-in></site>
  <site url="a.test/q?x=1&amp;y=2"><open-in>IE11</open-in></site>
  <site url="nothing.test"/>
  <site url="http://plain.test"><open-in>IE11</open-in></site>
</site-list>`;

test('Enterprise Mode site lists into rules', () => {
  assert.deepEqual(parseEnterpriseSiteList(v1), {
    schema: 1,
    version: '1',
    switchRules: ['fabrikam.com', '!fabrikam.com/products', '!contoso.com', 'contoso.com/travel', 'docs.example',
      '!other.example', 'other.example/old'],
    greyRules: ['sso.fabrikam.com'],
  });
  assert.deepEqual(parseEnterpriseSiteList(v2), {
    schema: 2,
    version: '205',
    switchRules: ['www.contoso.com', '!www.contoso.com/travel', 'contoso.com/about', 'fabrikam.com:8080/',
      '!microsoft.com', 'a.test/q?x=1&y=2', '!nothing.test',
      'http://plain.test/'],
    greyRules: [],
  });
});

test('Enterprise Mode site lists decide as IE would (IESiteListMode)', () => {
  const table = [
    [v1, 'http://www.fabrikam.com/', 'switch', 'fabrikam.com'],
    [v1, 'http://fabrikam.com/Products/1', 'stay', '!fabrikam.com/products'],
    [v1, 'http://contoso.com/', 'stay', '!contoso.com'],
    [v1, 'https://contoso.com/travel/book', 'switch', 'contoso.com/travel'],
    [v1, 'http://sso.fabrikam.com/', 'stay', 'sso.fabrikam.com', 'greylist'],
    [v1, 'http://docs.example/', 'switch', 'docs.example'],
    [v1, 'http://other.example/old/x', 'switch', 'other.example/old'],
    [v2, 'http://www.contoso.com/', 'switch', 'www.contoso.com'],
    [v2, 'http://www.contoso.com/travel', 'stay', '!www.contoso.com/travel'],
    [v2, 'http://contoso.com/about', 'switch', 'contoso.com/about'],
    [v2, 'http://fabrikam.com:8080/', 'switch', 'fabrikam.com:8080/'],
    [v2, 'http://fabrikam.com/', 'stay', null, 'default'],
    [v2, 'http://www.microsoft.com/', 'stay', '!microsoft.com'],
    [v2, 'http://a.test/q?x=1&y=2', 'switch', 'a.test/q?x=1&y=2'],
    [v2, 'http://www.plain.test/x', 'switch', 'http://plain.test/'],
    [v2, 'https://plain.test/x', 'stay', null, 'default'],
  ];
  for (const [xml, url, action, rule, reason = 'sitelist'] of table) {
    const parsed = parseEnterpriseSiteList(xml);
    const decision = decide(buildSiteList({ ...parsed, mode: PARSING_MODE_IE }), url);
    assert.deepEqual([decision.action, decision.rule, decision.reason], [action, rule, reason], url);
  }
});

test('malformed or foreign XML is refused with a reason', () => {
  for (const [xml, message] of [
    ['<rules><emie><domain>a.test</emie></rules>', /Unexpected <\/emie>/],
    ['<site-list><site url="a">', /Unclosed <site>/],
    ['<site-list/><rules/>', /exactly one root/],
    ['just text', /Text outside the root element/],
    ['<a <b>', /Malformed attributes in <a>/],
    ['<a x=1/>', /Malformed attributes in <a>/],
    ['<a><!-- open', /Unterminated markup/],
    ['<a x="1', /Unterminated tag/],
  ]) {
    assert.throws(() => parseXml(xml), message, xml);
  }
  assert.throws(() => parseEnterpriseSiteList('<html><body/></html>'), /not <rules> or <site-list>/);
});

test('XML text: entities, CDATA and comments', () => {
  const root = parseXml('<a x="&lt;&#65;&#x42;&quot;">t&amp;u<![CDATA[<v>]]><!-- <w/> --></a>');
  assert.equal(root.attrs.x, '<AB"');
  assert.equal(root.text, 't&u<v>');
  assert.equal(root.children.length, 0);
});

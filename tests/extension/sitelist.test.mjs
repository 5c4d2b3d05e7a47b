// The site list matcher and the Enterprise Mode XML reader, as a table of
// URLs, rules and the expected decision with the rule that decided it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const {
  buildSiteList, decide, parseEnterpriseSiteList, parseXml, PARSING_MODE_DEFAULT, PARSING_MODE_IE,
} = require('../../extension/sitelist.js');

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
  // Equal length: the inverted rule wins.
  [D, ['example.com', '!example.com'], [], 'http://example.com/', 'stay', '!example.com', 'sitelist'],

  // "*" matches every http(s) URL, and only those.
  [D, ['*'], [], 'https://anything.test/x', 'switch', '*'],
  [D, ['*', '!public.test'], [], 'https://www.public.test/', 'stay', '!public.test', 'sitelist'],
  ...['file:///c:/x.hta', 'ftp://example.com/', 'javascript:alert(1)', 'chrome-extension://abc/popup.html',
    'moz-extension://abc/x', 'about:blank', 'data:text/html,x', 'not a url'].map(
    (url) => [D, ['*'], [], url, 'stay', null, 'protocol']),

  // The grey list never switches, even against a longer site list rule;
  // a "!" grey rule takes a URL back out of the grey list.
  [D, ['example.com/login/form'], ['example.com'], 'http://example.com/login/form', 'stay', 'example.com', 'greylist'],
  [D, ['*'], ['sso.test', '!app.sso.test'], 'http://app.sso.test/', 'switch', '*'],
  [D, ['*'], ['sso.test', '!app.sso.test'], 'http://login.sso.test/', 'stay', 'sso.test', 'greylist'],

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
  // A rule whose host part is cut short is a plain prefix of the URL.
  [D, ['http://exam'], [], 'http://example.com/', 'switch', 'http://exam'],
  [D, ['http://exam'], [], 'https://example.com/', 'stay', null, 'default'],
  // Host rules are case-insensitive; an address has no parent domains.
  [IE, ['Example.COM'], [], 'http://WWW.example.com/', 'switch', 'Example.COM'],
  [IE, ['0.1'], [], 'http://10.0.0.1/', 'stay', null, 'default'],
  [IE, ['10.0.0.1'], [], 'http://10.0.0.1/', 'switch', '10.0.0.1'],
  [D, [], [], 'http://example.com/', 'stay', null, 'default'],
];

test('decide: rules, URLs and the deciding rule', () => {
  for (const [mode, switchRules, greyRules, url, action, rule, reason = 'sitelist'] of cases) {
    const siteList = buildSiteList({ switchRules, greyRules, mode });
    const decision = decide(siteList, url);
    assert.deepEqual(
      { action: decision.action, rule: decision.rule, reason: decision.reason },
      { action, rule, reason },
      `${mode} ${JSON.stringify(switchRules)} grey ${JSON.stringify(greyRules)}: ${url}`,
    );
  }
});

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
    ['just text', /exactly one root/],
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

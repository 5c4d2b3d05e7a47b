// The site list matcher and the Enterprise Mode XML reader, as a table of
// URLs, rules and the expected decision with the rule that decided it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const {
  buildSiteList, decide, describeDecision, ieSideAction, ruleWarnings, parseEnterpriseSiteList, parseXml,
  PARSING_MODE_DEFAULT, PARSING_MODE_IE,
} = require('../../extension/sitelist.js');
import { messagesIn } from './messages.mjs';

const D = PARSING_MODE_DEFAULT;
const IE = PARSING_MODE_IE;

// The decision table the C++ matcher runs too (tests/unit/sitelist/sitelist_test.cc).
const table = JSON.parse(readFileSync(new URL('../sitelist_cases.json', import.meta.url), 'utf8'));
const modesOf = (mode) => (mode === 'both' ? [D, IE] : [mode]);

// Checks one group: the decision, the deciding rule as written and, where
// a row gives them, the longest matching rule of each list [site, grey].
function checkDecisions(rows) {
  for (const [rowMode, switchRules, greyRules, url, action, rule, reason, matches] of rows) {
    for (const mode of modesOf(rowMode)) {
      const decision = decide(buildSiteList({ switchRules, greyRules, mode }), url);
      const got = { action: decision.action, rule: decision.rule, reason: decision.reason };
      const want = { action, rule, reason };
      if (matches) {
        got.matches = [decision.siteMatch?.rule ?? null, decision.greyMatch?.rule ?? null];
        want.matches = matches;
      }
      assert.deepEqual(got, want, `${mode} ${JSON.stringify(switchRules)} grey ${JSON.stringify(greyRules)}: ${url}`);
    }
  }
}

for (const [group, rows] of Object.entries(table.decisions)) {
  test(`decide: ${group}`, () => checkDecisions(rows));
}

test('ieSideAction: what Internet Explorer keeps, returns and leaves alone', () => {
  for (const [rowMode, switchRules, greyRules, neutralRules, url, side, action, rule, reason] of table.ieSide) {
    for (const mode of modesOf(rowMode)) {
      const got = ieSideAction(buildSiteList({ switchRules, greyRules, mode }), url, neutralRules);
      assert.deepEqual([got.side, got.decision.action, got.decision.rule, got.decision.reason], [side, action, rule, reason],
        `${mode} neutral ${JSON.stringify(neutralRules)}: ${url}`);
    }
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
    neutralRules: [],
  });
  assert.deepEqual(parseEnterpriseSiteList(v2), {
    schema: 2,
    version: '205',
    switchRules: ['www.contoso.com', '!www.contoso.com/travel', 'contoso.com/about', 'fabrikam.com:8080/',
      '!microsoft.com', 'a.test/q?x=1&y=2', '!nothing.test',
      'http://plain.test/'],
    greyRules: [],
    neutralRules: ['!microsoft.com'],
  });
});

test('in Internet Explorer, a v.2 None entry stays; MSEdge and entries without open-in return', () => {
  const parsed = parseEnterpriseSiteList(v2);
  const list = buildSiteList({ ...parsed, mode: PARSING_MODE_IE });
  const table = [
    ['http://login.microsoft.com/', 'stay'],
    ['http://www.contoso.com/travel/x', 'return'],
    ['http://nothing.test/', 'return'],
    ['http://www.contoso.com/', 'stay'],
    ['http://unlisted.test/', 'return'],
  ];
  for (const [url, side] of table) assert.equal(ieSideAction(list, url, parsed.neutralRules).side, side, url);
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

// parseRule reads a site list's common entries without writtenRule's
// steps: the record must be the one those steps make, for every rule of the
// shared table and for rules at the edge of the plain form.
test('a plain rule reads as writtenRule writes it', () => {
  const { parseRule, writtenRule } = require('../../extension/sitelist.js');
  const rules = new Set([
    'a.test', 'a.test/', 'a.test/Path', 'a.test/p?q', 'a.test/p#f', 'a.test/%41', 'a.test.', 'a.test./x', 'A.test', 'a_b-c.test',
    '10.0.0.1', '10.0.0.1/x', 'a.test:80', 'a.test/ x', 'a.test/x ', ' a.test', '.', '/x', 'a.test//x', 'a.test/~u/é', '*', '!a.test',
    '!a.test/x', '!', '!/x', '! a.test', '!!a.test', '!a.test.', '!A.test/x', 'xn--bcher-kva.test/a', 'münchen.test', 'u@a.test/x',
  ]);
  const tableRows = [...Object.values(table.decisions).flat(), ...table.ieSide];
  for (const row of tableRows) for (const list of [row[1], row[2]]) if (Array.isArray(list)) for (const r of list) rules.add(r);
  assert.ok(rules.size > 100, `${rules.size} rules`);
  for (const mode of [D, IE]) {
    for (const rule of rules) assert.deepEqual(parseRule(rule, mode, 'site list', 7), writtenRule(rule, mode, 'site list', 7), `${mode} ${rule}`);
  }
});

// A starting background decides from deferred sets, reading the rules
// themselves until the index is built: every decision must be the index's,
// for the shared table and for a list of many hosts and paths.
test('a deferred set decides as its index does', () => {
  const { deferredRuleLists, compiledRuleSet, normalizeParsingMode } = require('../../extension/sitelist.js');
  const deferredList = (switchRules, greyRules, written) => {
    const mode = normalizeParsingMode(written);
    return {
      mode,
      switchSet: deferredRuleLists([[switchRules, 'policy']], mode),
      greySet: deferredRuleLists([[greyRules, 'policy']], mode, { greyList: true }),
    };
  };
  let compared = 0;
  for (const [rowMode, switchRules, greyRules, url] of [...Object.values(table.decisions).flat(), ...table.ieSide]) {
    if (!Array.isArray(switchRules)) continue;
    for (const mode of modesOf(rowMode)) {
      const list = deferredList(switchRules, greyRules ?? [], mode);
      const indexed = decide(buildSiteList({ switchRules, greyRules, mode }), url);
      assert.deepEqual(decide(list, url), indexed, `${mode} ${url}`);
      assert.equal(list.switchSet.compiled, null, 'the first decision reads the rules');
      compiledRuleSet(list.switchSet);
      compiledRuleSet(list.greySet);
      assert.deepEqual(decide(list, url), indexed, `${mode} ${url} (indexed)`);
      compared++;
    }
  }
  assert.ok(compared > 100, `${compared} rows`);

  const many = [];
  for (let i = 0; i < 300; i++) {
    many.push(i % 3 === 0 ? `app${i}.d${i % 7}.test/path${i}` : `${i % 10 === 0 ? '!' : ''}host${i}.d${i % 7}.test`);
  }
  many.push('d3.test', 'D4.TEST/Path', 'http://host5.d5.test', 'host6.d6.test:8080', '*.d1.test', 'app9.d2.test/path9?x', '!host12.d5.test/p');
  const urls = [];
  for (let i = 0; i < 300; i += 7) {
    urls.push(`https://host${i}.d${i % 7}.test/`, `http://www.host${i}.d${i % 7}.test:8080/x`, `http://app${i}.d${i % 7}.test/path${i}/f`,
      `http://app${i}.d${i % 7}.test/PATH${i}`, `http://x.d4.test/path`, `http://host${i}.d${i % 7}.test./p`);
  }
  for (const mode of [D, IE]) {
    const indexed = buildSiteList({ switchRules: many, greyRules: ['host14.d0.test'], mode });
    for (const url of urls) {
      const list = deferredList(many, ['host14.d0.test'], mode);
      assert.deepEqual(decide(list, url), decide(indexed, url), `${mode} ${url}`);
    }
  }
});

test('a deferred set indexed in slices is the set compiled at once', async () => {
  const { deferredRuleLists, compileRuleLists, normalizeParsingMode } = require('../../extension/sitelist.js');
  const rules = [];
  for (let i = 0; i < 5000; i++) rules.push(i % 3 ? `h${i % 1700}.test` : `!a${i % 900}.test/p${i}`, i % 1000 ? 'x.test/Y' : '*');
  for (const mode of [D, IE].map(normalizeParsingMode)) {
    for (const greyList of [false, true]) {
      const lists = [[rules.slice(0, 3000), 'policy'], [[], 'policy'], [rules.slice(3000), 'site list']];
      const set = deferredRuleLists(lists, mode, { greyList, sliceMs: 0 });
      decide({ mode, switchSet: set, greySet: deferredRuleLists([], mode, { greyList: true }) }, 'http://h1.test/');
      let slices = 0;
      while (!set.compiled) {
        await new Promise((resolve) => setTimeout(resolve, 0));
        slices++;
      }
      assert.ok(slices > 2, `${slices} slices`);
      assert.deepStrictEqual(set.compiled, compileRuleLists(lists, mode, { greyList }), `${mode} ${greyList}`);
    }
  }
});

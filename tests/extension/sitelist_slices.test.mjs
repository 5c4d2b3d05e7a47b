// A large site list is downloaded, read and indexed in slices while the
// list in use goes on deciding; and the form it is stored in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
// policy.js runs after sitelist.js in the browser, sharing its globals.
Object.assign(globalThis, require('../../extension/sitelist.js'));
const {
  normalizePolicy, downloadSiteList, afterDownload, siteListFromPolicy, siteListFromPolicyInSlices, packSiteListState,
  unpackSiteListState, parseEnterpriseSiteListInSlices,
} = require('../../extension/policy.js');

const LIST_URL = 'https://intranet.test/sites.xml';

function siteListXml(sites) {
  const lines = ['<site-list version="2">'];
  for (let i = 0; i < sites; i++) lines.push(`<site url="host${i}.corp.test/app"><open-in>IE11</open-in></site>`);
  lines.push('</site-list>');
  return lines.join('\n');
}

// A navigation arrives (a timer set when the work starts, as an event would
// be queued) while a 200,000-site list is read and then indexed: each is
// answered, by the list in use, before that work is over. Times nothing.
test('a decision asked during the parse and the index of a 200,000-site list is answered before they end', async () => {
  const policy = normalizePolicy({ siteListUrl: LIST_URL, parsingMode: 'IESiteListMode' });
  const inUse = siteListFromPolicy(policy, { lastGood: { url: LIST_URL, switchRules: ['old.corp.test'], greyRules: [] } });
  const xml = siteListXml(200_000);
  const fetchFn = async () => ({ ok: true, text: async () => xml });
  let phase = 'download';
  const answers = [];
  const navigation = () => setTimeout(() => answers.push([phase, decide(inUse, 'http://old.corp.test/').action]), 0);

  navigation();
  phase = 'parse';
  const result = await downloadSiteList(LIST_URL, fetchFn, () => 1);
  phase = 'parsed';
  assert.equal(result.ok, true, result.error);
  assert.equal(result.switchRules.length, 200_000);

  const state = afterDownload({}, result);
  navigation();
  phase = 'index';
  const built = await siteListFromPolicyInSlices(policy, state);
  phase = 'indexed';

  assert.deepEqual(answers, [['parse', 'switch'], ['index', 'switch']]);
  assert.equal(decide(built, 'http://old.corp.test/').action, 'stay');
  assert.equal(decide(built, 'http://www.host199999.corp.test/app/x').action, 'switch');
});

test('the list built in slices is the one built at once', async () => {
  const rules = ['*', 'a.test', '!b.test', 'a.test/x', 'http://c.test', 'a.test', 'corp.test:8080', '.d.test', '', 'e.test/Y', '!*'];
  for (const parsingMode of ['Default', 'IESiteListMode']) {
    const policy = normalizePolicy({
      siteListUrl: LIST_URL, switchRules: ['a.test/p', 'q.test'], greyListRules: ['!x.test', 'a.test/g'], parsingMode,
    });
    const state = {
      lastGood: { url: LIST_URL, switchRules: [...rules, ...rules.map((r) => `${r}z`)], greyRules: ['a.test/y', '!g.test', 'h.test'] },
    };
    // Three rules a chunk and a slice per chunk: rules of one host and of
    // one length fall into different chunks.
    const sliced = await siteListFromPolicyInSlices(policy, state, { chunk: 3, sliceMs: 0, pause: async () => {} });
    const whole = siteListFromPolicy(policy, state);
    assert.deepStrictEqual(sliced, { mode: whole.mode, switchSet: compiledRuleSet(whole.switchSet), greySet: compiledRuleSet(whole.greySet) }, parsingMode);
  }
  const off = normalizePolicy({});
  assert.equal(await siteListFromPolicyInSlices(off, {}), null);
});

test('a site list read in parts gives the rules it gives read whole', async () => {
  const v1 = `<rules version="3"><emie>${Array.from({ length: 7 }, (_, i) => `<domain${i % 2 ? ' exclude="true"' : ''}>d${i}.test`
    + `<path doNotTransition="${i % 3 === 0}">/p${i}</path></domain>`).join('')}</emie><other><domain>x.test</domain></other>`
    + '<docMode><domain>m.test</domain><domain>n.test<path>/q</path></domain></docMode></rules>';
  const v2 = `<site-list version="4">${Array.from({ length: 9 }, (_, i) => `<site url="s${i}.test${i % 2 ? '/a' : ''}">`
    + `<open-in>${i % 3 ? 'IE11' : 'MSEdge'}</open-in></site>`).join('')}<note/></site-list>`;
  for (const xml of [v1, v2, '<rules/>', '<site-list version="1"/>']) {
    const sliced = await parseEnterpriseSiteListInSlices(parseXml(xml), { chunk: 2, sliceMs: 0, pause: async () => {} });
    assert.deepStrictEqual(sliced, parseEnterpriseSiteList(xml), xml);
  }
  await assert.rejects(parseEnterpriseSiteListInSlices(parseXml('<html/>')), /not <rules> or <site-list>/);
});

test('the stored form keeps each list of rules as one string and gives it back', () => {
  const state = {
    lastAttempt: { time: 2, url: LIST_URL, ok: true, error: null },
    lastGood: { time: 1, url: LIST_URL, schema: 2, version: '7', switchRules: ['a.test', '!b.test/x'], greyRules: [], neutralRules: ['c.test'] },
  };
  const packed = packSiteListState(state);
  assert.deepEqual(packed.lastGood.switchRules, { lines: 'a.test\n!b.test/x' });
  assert.deepEqual(packed.lastGood.greyRules, { lines: '' });
  assert.deepEqual(packed.lastGood.neutralRules, { lines: 'c.test' });
  assert.deepEqual(unpackSiteListState(JSON.parse(JSON.stringify(packed))), state);
  assert.deepEqual(state.lastGood.switchRules, ['a.test', '!b.test/x'], 'the state itself is left as it was');

  // A rule with a line break, or an empty one, keeps its list a list; a
  // state stored before this form, or without a list, reads as it is.
  const odd = { lastGood: { url: LIST_URL, switchRules: ['a\nb', 'c'], greyRules: [''] } };
  assert.deepEqual(packSiteListState(odd), odd);
  assert.deepEqual(unpackSiteListState(odd), odd);
  for (const plain of [undefined, {}, { lastAttempt: { ok: false } }]) {
    assert.deepEqual(unpackSiteListState(packSiteListState(plain)), plain);
  }
});

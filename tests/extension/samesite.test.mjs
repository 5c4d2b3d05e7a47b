// When a POST to a site that opens in Internet Explorer waits for the user:
// the registrable domain by the Public Suffix List and the decision, as
// tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { registrableDomain, postNeedsConfirmation } = require('../../extension/samesite.js');

test('the registrable domain comes from the Public Suffix List', () => {
  const table = [
    ['intranet', 'intranet'],
    ['localhost', 'localhost'],
    ['example.com', 'example.com'],
    ['a.b.example.com', 'example.com'],
    ['www.example.co.uk', 'example.co.uk'],
    ['shop.example.com.au', 'example.com.au'],
    ['co.uk', 'co.uk'],
    ['www.example.de', 'example.de'],
    ['app.example.org.', 'example.org'],
    ['10.1.2.3', '10.1.2.3'],
    ['[::1]', '[::1]'],
    ['intranet.ab.ca', 'intranet.ab.ca'],
    ['www.intranet.ab.ca', 'intranet.ab.ca'],
    ['a.github.io', 'a.github.io'],
    ['x.a.github.io', 'a.github.io'],
    ['github.io', 'github.io'],
    ['app.corp.example', 'corp.example'],
  ];
  for (const [host, domain] of table) assert.equal(registrableDomain(host), domain, host);
});

test('a POST waits for confirmation unless its page is same-site', () => {
  // [target, initiating page (null: unknown), waits]
  const table = [
    ['https://app.corp.example/form', 'https://www.corp.example/page', false],
    ['https://app.corp.example/form', 'https://app.corp.example/page', false],
    ['https://app.example.co.uk/post', 'https://www.example.co.uk/', false],
    ['https://app.example.co.uk/post', 'https://www.other.co.uk/', true],
    // Suffixes under which different owners register names.
    ['https://intranet.ab.ca/form', 'https://evil.ab.ca/page', true],
    ['https://b.github.io/form', 'https://a.github.io/page', true],
    ['https://intranet.ab.ca/form', 'https://www.intranet.ab.ca/page', false],
    ['https://app.corp.example/form', 'https://evil.example/page', true],
    ['https://app.corp.example/form', 'http://app.corp.example/page', true],
    ['http://intranet/form', 'http://intranet:8080/page', false],
    ['http://intranet/form', 'http://other/page', true],
    ['http://127.0.0.1:8000/form', 'http://localhost:8000/page', true],
    ['http://10.0.0.1/form', 'http://10.0.0.2/form', true],
    ['https://app.corp.example/form', null, true],
    ['https://app.corp.example/form', 'not a url', true],
  ];
  for (const [target, initiator, waits] of table) {
    assert.equal(postNeedsConfirmation(target, initiator), waits, `${initiator} -> ${target}`);
  }
});

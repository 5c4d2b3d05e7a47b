// The form encoder: what a browser sends for each enctype, as bytes, and the
// comparison with the body the browser itself put into a request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const {
  encodeFormBody, multipartBoundaryOf, sameFormBody, sameFormFields, formBodyCut, formBodyBytes, FORM_BODY_MAX_BYTES,
} = require('../../extension/formencode.js');

const B = '----WebKitFormBoundaryAbCdEfGhIjKlMnOp';
const mp = (...parts) => `${parts.map(([n, v]) => `--${B}\r\nContent-Disposition: form-data; name="${n}"\r\n\r\n${v}\r\n`).join('')}--${B}--\r\n`;

// [what, enctype, entries, body, content type]
const cases = [
  ['url-encoded: reserved characters, spaces, non-ASCII', 'application/x-www-form-urlencoded',
    [['q', 'x y&z=1+1'], ['ä/é', '✓ 😀'], ['empty', '']],
    'q=x+y%26z%3D1%2B1&%C3%A4%2F%C3%A9=%E2%9C%93+%F0%9F%98%80&empty=', 'application/x-www-form-urlencoded'],
  ['url-encoded: every line break as CR LF, in names too', 'application/x-www-form-urlencoded',
    [['a\nb', 'one\ntwo\rthree\r\nfour']], 'a%0D%0Ab=one%0D%0Atwo%0D%0Athree%0D%0Afour', 'application/x-www-form-urlencoded'],
  ['url-encoded: no fields', 'application/x-www-form-urlencoded', [], '', 'application/x-www-form-urlencoded'],
  ['text/plain: name=value lines, nothing escaped', 'text/plain',
    [['q', 'x y&z=1'], ['note', 'a\nb'], ['é', '"✓"']], 'q=x y&z=1\r\nnote=a\r\nb\r\né="✓"\r\n', 'text/plain'],
  ['multipart: values raw, line breaks as CR LF', 'multipart/form-data',
    [['q', 'x y&z'], ['note', 'a\nb\r\nc'], ['é', '✓']], mp(['q', 'x y&z'], ['note', 'a\r\nb\r\nc'], ['é', '✓']),
    `multipart/form-data; boundary=${B}`],
  ['multipart: names escape quotation marks and line breaks', 'multipart/form-data',
    [['say "hi"', '"quoted"'], ['two\nlines', 'v'], ['cr\rname', 'w']],
    mp(['say %22hi%22', '"quoted"'], ['two%0D%0Alines', 'v'], ['cr%0D%0Aname', 'w']), `multipart/form-data; boundary=${B}`],
  ['multipart: no fields', 'multipart/form-data', [], `--${B}--\r\n`, `multipart/form-data; boundary=${B}`],
];

test('each enctype encodes as the browser does', () => {
  for (const [what, enctype, entries, body, contentType] of cases) {
    assert.deepEqual(encodeFormBody(enctype, entries, B), { body, contentType }, what);
    assert.equal(sameFormBody(enctype, entries, body), true, `${what}: its own body compares equal`);
  }
});

test('an enctype a browser does not send as such has no encoding', () => {
  assert.equal(encodeFormBody('application/json', [['a', 'b']]), null);
  assert.equal(sameFormBody('application/json', [['a', 'b']], 'a=b'), false);
});

test('a multipart body is compared with the boundary the browser chose', () => {
  const entries = [['q', 'v'], ['r', 'w']];
  const ours = encodeFormBody('multipart/form-data', entries);
  const boundary = multipartBoundaryOf(ours.body);
  assert.match(boundary, /^----navbridgeFormBoundary[A-Za-z0-9]{16}$/);
  assert.equal(ours.contentType, `multipart/form-data; boundary=${boundary}`);
  assert.notEqual(boundary, multipartBoundaryOf(encodeFormBody('multipart/form-data', entries).body), 'a new boundary each time');
  const browsers = mp(['q', 'v'], ['r', 'w']);
  assert.equal(sameFormBody('multipart/form-data', entries, browsers), true);
  // [what, body the browser sent]
  const differing = [
    ['a changed value', mp(['q', 'v'], ['r', 'changed'])],
    ['a field more', mp(['q', 'v'], ['r', 'w'], ['s', 'x'])],
    ['another order', mp(['r', 'w'], ['q', 'v'])],
    ['a file part', `--${B}\r\nContent-Disposition: form-data; name="q"; filename="a.txt"\r\nContent-Type: text/plain\r\n\r\nv\r\n--${B}--\r\n`],
    ['no boundary line', 'q=v&r=w'],
  ];
  for (const [what, sent] of differing) assert.equal(sameFormBody('multipart/form-data', entries, sent), false, what);
});

test('url-encoded and text/plain bodies compare byte for byte', () => {
  const entries = [['q', 'a b'], ['n', 'x\ny']];
  assert.equal(sameFormBody('application/x-www-form-urlencoded', entries, 'q=a+b&n=x%0D%0Ay'), true);
  assert.equal(sameFormBody('application/x-www-form-urlencoded', entries, 'q=a%20b&n=x%0D%0Ay'), false);
  assert.equal(sameFormBody('application/x-www-form-urlencoded', entries, 'q=a+b&n=x%0Ay'), false);
  assert.equal(sameFormBody('text/plain', entries, 'q=a b\r\nn=x\r\ny\r\n'), true);
  assert.equal(sameFormBody('text/plain', entries, 'q=a b\r\nn=x\ny\r\n'), false);
});

test('parsed fields compare by name, each name\'s values and the names in order', () => {
  const entries = [['a', '1'], ['b', 'x\ny'], ['a', '2'], ['say "hi"', 'v']];
  const url = 'application/x-www-form-urlencoded';
  const multipart = 'multipart/form-data';
  const parsed = { a: ['1', '2'], b: ['x\r\ny'], 'say "hi"': ['v'] };
  // [what, enctype, fields as webRequest parses them, same]
  const table = [
    ['the same fields', url, parsed, true],
    ['a name\'s values in another order', url, { ...parsed, a: ['2', '1'] }, false],
    ['a value missing', url, { ...parsed, a: ['1'] }, false],
    ['a line break not as CR LF', url, { ...parsed, b: ['x\ny'] }, false],
    ['a name more', url, { ...parsed, c: [''] }, false],
    ['a name missing', url, { a: ['1', '2'], b: ['x\r\ny'] }, false],
    ['multipart names as escaped in the body', multipart, { a: ['1', '2'], b: ['x\r\ny'], 'say %22hi%22': ['v'] }, true],
    ['multipart names with the escapes resolved', multipart, parsed, true],
    ['url-encoded names are not unescaped', url, { a: ['1', '2'], b: ['x\r\ny'], 'say %22hi%22': ['v'] }, false],
    ['multipart: another name', multipart, { a: ['1', '2'], b: ['x\r\ny'], 'say hi': ['v'] }, false],
  ];
  for (const [what, enctype, fields, same] of table) {
    for (const inOrder of [false, true]) assert.equal(sameFormFields(enctype, entries, fields, inOrder), same, what);
  }
  // Where the browser lists the names in body order (Firefox), the order
  // counts: a body b=...&a=... is not the report a=...&b=...
  // [what, fields, same in body order]
  const order = [
    ['the report\'s order', parsed, true],
    ['the names in another order', { b: ['x\r\ny'], a: ['1', '2'], 'say "hi"': ['v'] }, false],
    ['the last name first', { 'say "hi"': ['v'], a: ['1', '2'], b: ['x\r\ny'] }, false],
  ];
  for (const [what, fields, same] of order) {
    assert.equal(sameFormFields(url, entries, fields, true), same, what);
    assert.equal(sameFormFields(url, entries, fields, false), true, `${what}: sorted names (Chromium) cannot tell`);
  }
  // Array-index names come first in any object: their order cannot tell.
  assert.equal(sameFormFields(url, [['x', '1'], ['2', 'b'], ['1', 'a']], { 1: ['a'], 2: ['b'], x: ['1'] }, true), true, 'index names');
});

test('a body the browser cut off is told from a changed one', () => {
  const entries = [['a', '1'], ['big', 'x'.repeat(100)]];
  const url = 'application/x-www-form-urlencoded';
  const whole = `a=1&big=${'x'.repeat(100)}`;
  // [what, enctype, shown, cut]
  const table = [
    ['bytes: the start of the body', url, { text: whole.slice(0, 50) }, true],
    ['bytes: the whole body', url, { text: whole }, false],
    ['bytes: another start', url, { text: 'a=2&big=xx' }, false],
    ['multipart bytes: the start, with the browser\'s boundary', 'multipart/form-data',
      { text: encodeFormBody('multipart/form-data', entries, 'B').body.slice(0, 60) }, true],
    ['fields: the last value cut', url, { fields: { a: ['1'], big: ['x'.repeat(40)] } }, true],
    ['fields: the last field missing', url, { fields: { a: ['1'] } }, true],
    ['fields: a value changed', url, { fields: { a: ['2'], big: ['x'] } }, false],
    ['fields: a name more', url, { fields: { a: ['1'], c: ['x'] } }, false],
    ['fields: all of them', url, { fields: { a: ['1'], big: ['x'.repeat(100)] } }, false],
  ];
  for (const [what, enctype, shown, cut] of table) assert.equal(formBodyCut(enctype, entries, shown), cut, what);
});

// One limit for every enctype: the body's bytes as it is handed over, so a
// field that url-encoding triples counts three times there, and non-ASCII
// counts by its UTF-8 bytes.
test('the body limit counts the bytes handed over, the same for every enctype', () => {
  const multipartOverhead = Buffer.byteLength(encodeFormBody('multipart/form-data', [['v', '']]).body);
  for (const [what, enctype, entries, bytes] of [
    ['url-encoded: "v=" and the value', 'application/x-www-form-urlencoded', [['v', 'a'.repeat(10)]], 12],
    ['url-encoded: "é" as %C3%A9, " " as "+"', 'application/x-www-form-urlencoded', [['v', 'é ']], 2 + 6 + 1],
    ['text/plain: "é" as two bytes, "😀" as four, CR LF after each line', 'text/plain', [['v', 'é😀'], ['w', '\n']], 2 + 6 + 2 + 2 + 4],
    ['multipart: with navbridge\'s boundary', 'multipart/form-data', [['v', 'é'.repeat(5)]], multipartOverhead + 10],
    ['url-encoded at the limit', 'application/x-www-form-urlencoded', [['v', 'a'.repeat(FORM_BODY_MAX_BYTES - 2)]], FORM_BODY_MAX_BYTES],
    ['text/plain one byte over it', 'text/plain', [['v', 'a'.repeat(FORM_BODY_MAX_BYTES - 3)]], FORM_BODY_MAX_BYTES + 1],
  ]) {
    assert.equal(formBodyBytes(enctype, entries), bytes, what);
    assert.equal(formBodyBytes(enctype, entries), Buffer.byteLength(encodeFormBody(enctype, entries).body), what);
  }
  assert.equal(FORM_BODY_MAX_BYTES, 1_000_000);
});

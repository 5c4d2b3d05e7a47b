// The site list's XML reader (sitelist.js): what it accepts and how it reads
// it, what it refuses and where, and reading in slices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { parseXml, readXmlInSlices } = require('../../extension/sitelist.js');

// Elements as [name, attrs, text, ...children], for comparing whole trees.
const shape = (e) => [e.name, { ...e.attrs }, e.text, ...e.children.map(shape)];

test('well-formed documents read as XML says', () => {
  for (const [what, xml, expected] of [
    ['a byte order mark, declaration, DOCTYPE with a subset, comments and PIs around the root',
      '\uFEFF<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE site-list [<!ELEMENT site-list ANY> <!-- ] > -->]>\n<!-- c --><?pi x?>\n<site-list/>\n<!-- after -->\n',
      ['site-list', {}, '']],
    ['line ends in text as "\\n"', '<a>x\r\ny\rz\n</a>', ['a', {}, 'x\ny\nz\n']],
    ['white space in attribute values as spaces', '<a v="1\r\n2\t3\n4\r5"/>', ['a', { v: '1 2 3 4 5' }, '']],
    ['white space written as references stays', '<a v="1\r\n2&#10;3&#x9;&#13;"/>', ['a', { v: '1 2\n3\t\r' }, '']],
    ['single quotes, ">" in a value, spaces around "="', "<a x = '>\"' y=\"'\"/>", ['a', { x: '>"', y: "'" }, '']],
    ['entities and character references, astral ones too', '<a>&lt;&gt;&amp;&quot;&apos;&#65;&#x1F600;&#128512;</a>', ['a', {}, '<>&"\'A😀😀']],
    ['CDATA keeps markup as text', '<a>x<![CDATA[<b>&amp;]]>y</a>', ['a', {}, 'x<b>&amp;y']],
    ['an element\'s own text, around its children', '<a>1<b>2</b>3<c/>4</a>', ['a', {}, '134', ['b', {}, '2'], ['c', {}, '']]],
    ['space before ">" in tags, an empty comment', '<a  ><b\n/><!----></a >', ['a', {}, '', ['b', {}, '']]],
    ['names beyond ASCII, with ":", "-", "." and digits', '<ns:a-b.c1 é="1"><日本 x𝒳="2"/></ns:a-b.c1>',
      ['ns:a-b.c1', { é: '1' }, '', ['日本', { x𝒳: '2' }, '']]],
    ['an attribute named __proto__ is an attribute', '<a __proto__="x" constructor="y"/>', ['a', { ['__proto__']: 'x', constructor: 'y' }, '']],
    ['a processing instruction named like xml but longer', '<a><?xml-stylesheet href="s"?></a>', ['a', {}, '']],
  ]) {
    const root = parseXml(xml);
    assert.deepEqual(shape(root), expected, what);
    if (what.includes('__proto__')) assert.equal(Object.getPrototypeOf(root.attrs), Object.prototype, what);
  }
});

test('malformed documents are refused, naming the fault and where it is', () => {
  for (const [xml, message] of [
    ['', 'The XML must have exactly one root element'],
    ['<!-- only a comment -->', 'The XML must have exactly one root element'],
    ['<a/><b/>', 'The XML must have exactly one root element: a second one in the XML at line 1, column 5'],
    ['<a/>\ntext', 'Text outside the root element in the XML at line 2, column 1'],
    ['x<a/>', 'Text outside the root element in the XML at line 1, column 1'],
    ['<a>\n  <b>\n</a>', 'Unexpected </a> in the XML at line 3, column 1'],
    ['<a></ab>', 'Unexpected </ab> in the XML at line 1, column 4'],
    ['</a>', 'Unexpected </a> in the XML at line 1, column 1'],
    ['<a><b></b>', 'Unclosed <a> in the XML'],
    ['<a', 'Unterminated tag in the XML at line 1, column 1'],
    ['<a x="1>', 'Unterminated tag in the XML at line 1, column 1'],
    ['< a/>', 'Malformed tag in the XML at line 1, column 1'],
    ['<1a/>', 'Malformed tag in the XML at line 1, column 1'],
    ['<a x=1/>', 'Malformed attributes in <a> in the XML at line 1, column 6'],
    ['<a x/>', 'Malformed attributes in <a> in the XML at line 1, column 5'],
    ['<a x="1"y="2"/>', 'Malformed attributes in <a> in the XML at line 1, column 9'],
    ['<a x="1" x="2"/>', 'Attribute x twice in <a> in the XML at line 1, column 12'],
    ['<a x="<"/>', 'A "<" in the value of attribute x of <a> in the XML at line 1, column 7'],
    ['<a>AT&T</a>', 'A "&" that starts no entity in the XML at line 1, column 6'],
    ['<a x="a&b"/>', 'A "&" that starts no entity in the XML at line 1, column 8'],
    ['<a>&nbsp;</a>', 'Undefined entity "&nbsp;" in the XML at line 1, column 4'],
    ['<a>&#0;</a>', 'Character reference "&#0;" to a character XML forbids in the XML at line 1, column 4'],
    ['<a>&#xD800;</a>', 'Character reference "&#xD800;" to a character XML forbids in the XML at line 1, column 4'],
    ['<a>&#x110000;</a>', 'Character reference "&#x110000;" to a character XML forbids in the XML at line 1, column 4'],
    ['<a>\u0001</a>', 'A character XML forbids (U+0001) in the XML at line 1, column 4'],
    ['<a>\uFFFF</a>', 'A character XML forbids (U+FFFF) in the XML at line 1, column 4'],
    ['<a>x]]>y</a>', 'A "]]>" in text in the XML at line 1, column 5'],
    ['<a><!-- a -- b --></a>', 'A "--" inside a comment in the XML at line 1, column 11'],
    ['<a><!-- a ---></a>', 'A "--" inside a comment in the XML at line 1, column 11'],
    ['<a><!-- open', 'Unterminated markup (a comment without "-->") in the XML at line 1, column 4'],
    ['<a><![CDATA[x', 'Unterminated markup (a CDATA section without "]]>") in the XML at line 1, column 4'],
    ['<![CDATA[x]]><a/>', 'CDATA outside the root element in the XML at line 1, column 1'],
    ['<a/><?xml version="1.0"?>', 'An XML declaration after the start in the XML at line 1, column 5'],
    [' <?xml version="1.0"?><a/>', 'An XML declaration after the start in the XML at line 1, column 2'],
    ['<a><!DOCTYPE a></a>', 'A DOCTYPE after the start in the XML at line 1, column 4'],
    ['<!DOCTYPE a [ <!ENTITY e "x"> ]><a>&e;</a>', 'Undefined entity "&e;" in the XML at line 1, column 36'],
    ['<a><!ELEMENT a ANY></a>', 'Malformed markup in the XML at line 1, column 4'],
    ['<a><? x?></a>', 'Malformed processing instruction in the XML at line 1, column 4'],
  ]) {
    assert.throws(() => parseXml(xml), (e) => e.message === message || assert.fail(`${JSON.stringify(xml)}: ${e.message}`));
  }
});

// A site list cut off by a failed download must never read as a shorter
// list: every prefix that ends before the root element does is refused.
test('every prefix of a document that ends inside its root element is refused', () => {
  const xml = '<?xml version="1.0"?>\n<site-list version="2"><!-- c --><site url="a.test/x?y=1&amp;z=2">'
    + '<open-in>IE11</open-in></site><site url=\'b.test\'><![CDATA[ t ]]></site></site-list >';
  assert.doesNotThrow(() => parseXml(xml));
  for (let end = 0; end < xml.length; end++) assert.throws(() => parseXml(xml.slice(0, end)), undefined, xml.slice(0, end));
});

test('reading in slices gives the same tree, and the same errors, as reading at once', async () => {
  const sites = Array.from({ length: 3000 }, (_, i) => `  <site url="host${i}.test/p&amp;${i}"><open-in>${i % 3 ? 'IE11' : 'MSEdge'}</open-in></site>\r\n`);
  const xml = `<site-list version="1">\r\n${sites.join('')}</site-list>`;
  let pauses = 0;
  // A slice of no time at all reads up to the next time check only.
  const root = await readXmlInSlices(xml, { sliceMs: 0, pause: async () => { pauses++; } });
  assert.deepEqual(shape(root), shape(parseXml(xml)));
  assert.ok(pauses > 10, `read in ${pauses + 1} slices`);
  const broken = `${xml.slice(0, -12)}</site>`;
  await assert.rejects(readXmlInSlices(broken, { sliceMs: 0, pause: async () => {} }),
    { message: /^Unexpected <\/site> in the XML at line 3002, column 1$/ });
  assert.equal(parseXml(root), root, 'an element already read is taken as it is');
});

// The extension's texts come from _locales/<language>/messages.json: every
// message a script, page or manifest names exists in every language, no
// language has messages English lacks, placeholders agree across languages,
// and no page or script puts a literal text on screen past the messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const extension = fileURLToPath(new URL('../../extension/', import.meta.url));
const LANGUAGES = ['en', 'ja', 'ko', 'zh_CN', 'de', 'fr'];

const read = (name) => fs.readFileSync(path.join(extension, name), 'utf8');
const sources = (ext) => fs.readdirSync(extension).filter((name) => name.endsWith(ext)).sort();

function locales(dir = extension) {
  // One folder per language; files beside them (GLOSSARY.md) are no language.
  const languages = fs.readdirSync(path.join(dir, '_locales'), { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name);
  return Object.fromEntries(languages.map((language) => [
    language, JSON.parse(fs.readFileSync(path.join(dir, '_locales', language, 'messages.json'), 'utf8'))]));
}

// The message names each file uses: msg('name', ...) in scripts,
// data-i18n="name" in pages, __MSG_name__ in the manifest.
function usedKeys() {
  const used = new Map();
  const note = (key, file) => used.set(key, [...(used.get(key) ?? []), file]);
  for (const name of sources('.js')) {
    for (const [, key] of read(name).matchAll(/\bmsg\(\s*'(\w+)'/g)) note(key, name);
    // Pages name theirs in data-i18n; every other name must be written out.
    const computed = read(name).replace(/function msg\(key|msg\(element\.dataset\.i18n\)/g, '');
    assert.doesNotMatch(computed, /\bmsg\(\s*[^'\s]/, `${name}: a message named by a computed expression cannot be checked`);
  }
  for (const name of sources('.html')) {
    for (const [, key] of read(name).matchAll(/data-i18n="(\w+)"/g)) note(key, name);
  }
  for (const [, key] of read('manifest.json').matchAll(/__MSG_(\w+)__/g)) note(key, 'manifest.json');
  return used;
}

// The $NAME$ placeholders a message's text names, and those it defines.
function placeholderShape(entry) {
  const named = [...new Set([...entry.message.matchAll(/\$(\w+)\$/g)].map(([, name]) => name.toLowerCase()))].sort();
  const defined = Object.entries(entry.placeholders ?? {}).map(([name, { content }]) => `${name.toLowerCase()}=${content}`).sort();
  return { named, defined };
}

// Problems with the locales of the extension in `dir`, one line each.
export function localeProblems(dir = extension, used = usedKeys()) {
  const problems = [];
  const all = locales(dir);
  const english = all.en;
  for (const language of LANGUAGES) {
    if (!all[language]) problems.push(`${language}: no messages.json`);
  }
  for (const [language, messages] of Object.entries(all)) {
    for (const [key, files] of used) {
      if (!messages[key]) problems.push(`${language}: "${key}" (used by ${files.join(', ')}) is missing`);
    }
    for (const [key, entry] of Object.entries(messages)) {
      if (!english[key]) {
        problems.push(`${language}: "${key}" is not an English message`);
        continue;
      }
      if (typeof entry.message !== 'string' || !entry.message.trim()) problems.push(`${language}: "${key}" is empty`);
      const shape = placeholderShape(entry);
      const englishShape = placeholderShape(english[key]);
      if (JSON.stringify(shape) !== JSON.stringify(englishShape)) {
        problems.push(`${language}: "${key}" has placeholders ${JSON.stringify(shape)}, English ${JSON.stringify(englishShape)}`);
      }
      const undefinedNames = shape.named.filter((name) => !shape.defined.some((d) => d.startsWith(`${name}=`)));
      if (undefinedNames.length) problems.push(`${language}: "${key}" names undefined placeholders ${undefinedNames}`);
    }
    for (const key of Object.keys(english)) {
      if (!messages[key]) problems.push(`${language}: "${key}" is missing`);
    }
  }
  return problems;
}

test('every message used exists in every language, with the placeholders English has', () => {
  assert.deepEqual(localeProblems(), []);
  // Every English message is used somewhere (the HRESULT table and the
  // browser variants name theirs in msg() calls too).
  const used = usedKeys();
  assert.deepEqual(Object.keys(locales().en).filter((key) => !used.has(key)), []);
});

test('the check finds a message missing from one language, an extra one and a placeholder that differs', (t) => {
  const dir = fs.mkdtempSync(path.join(fs.realpathSync(extension), '..', '.messages-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.cpSync(path.join(extension, '_locales'), path.join(dir, '_locales'), { recursive: true });
  const edit = (language, change) => {
    const file = path.join(dir, '_locales', language, 'messages.json');
    const messages = JSON.parse(fs.readFileSync(file, 'utf8'));
    change(messages);
    fs.writeFileSync(file, JSON.stringify(messages));
  };
  edit('ko', (m) => delete m.confirmTitle);
  edit('de', (m) => { m.unheardOf = { message: 'x' }; });
  edit('fr', (m) => { m.heldRule.message = 'Règle'; });
  edit('ja', (m) => { m.popupOpening.placeholders.url.content = '$2'; });
  const problems = localeProblems(dir);
  for (const expected of [/^ko: "confirmTitle" \(used by opened\.js\) is missing$/, /^de: "unheardOf" is not an English message$/,
    /^fr: "heldRule" has placeholders/, /^ja: "popupOpening" has placeholders/]) {
    assert.ok(problems.some((p) => expected.test(p)), `${expected} in ${problems.join('\n')}`);
  }
});

// A literal with words in it (two letters in a row) that is not an address.
const WORDS = /\p{L}{2}/u;
function isText(literal) {
  return WORDS.test(literal) && !/^[a-z]+:\/\//.test(literal.trim());
}

// Texts a page shows that no data-i18n names: text nodes (outside scripts
// and styles) and the attributes a person reads.
function literalTextsInPage(html) {
  const found = [];
  const body = html.replace(/<(script|style)\b[^>]*>[\s\S]*?<\/\1>/g, '').replace(/<!--[\s\S]*?-->/g, '');
  for (const [, attributes, text] of body.matchAll(/<[a-z][\w-]*\b([^>]*)>([^<]*)/gi)) {
    if (text.trim() && WORDS.test(text) && !/\bdata-i18n="/.test(attributes)) found.push(text.trim());
    for (const [, name, value] of attributes.matchAll(/\b(title|placeholder|alt|aria-label|value)="([^"]*)"/g)) {
      if (isText(value)) found.push(`${name}="${value}"`);
    }
  }
  return found;
}

// Strings written straight onto the screen by a script: assignments to
// textContent, innerText, innerHTML, title, placeholder and menu or
// tooltip titles whose expression has a string literal outside msg(...).
function literalTextsInScript(source) {
  const found = [];
  const code = source.replace(/^\s*\/\/.*$/gm, '');
  const screen = /(?:\.(?:textContent|innerText|innerHTML|title|placeholder|alt)\s*=(?!=)|\btitle:|setTitle\(|\bnew Notification\()/g;
  for (const match of code.matchAll(screen)) {
    const expression = statementFrom(code, match.index + match[0].length);
    const outside = withoutMessageCalls(expression);
    for (const [literal] of outside.matchAll(/'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`(?:[^`\\]|\\.)*`/g)) {
      const staticPart = literal.slice(1, -1).replace(/\$\{[^}]*\}/g, '');
      if (isText(staticPart)) found.push(`${match[0].trim()} ${literal}`);
    }
  }
  return found;
}

// The expression from `start` up to the `;`, `,` or closing bracket that
// ends it at its own depth.
function statementFrom(code, start) {
  let depth = 0;
  for (let i = start; i < code.length; i += 1) {
    const c = code[i];
    if (c === '\'' || c === '"' || c === '`') {
      const end = skipString(code, i);
      i = end;
    } else if ('([{'.includes(c)) {
      depth += 1;
    } else if (')]}'.includes(c)) {
      if (depth === 0) return code.slice(start, i);
      depth -= 1;
    } else if ((c === ';' || c === ',') && depth === 0) {
      return code.slice(start, i);
    }
  }
  return code.slice(start);
}

function skipString(code, i) {
  const quote = code[i];
  for (let j = i + 1; j < code.length; j += 1) {
    if (code[j] === '\\') j += 1;
    else if (code[j] === quote) return j;
  }
  return code.length;
}

function withoutMessageCalls(expression) {
  let out = expression;
  for (let at = out.search(/\bmsg\(/); at >= 0; at = out.search(/\bmsg\(/)) {
    const open = out.indexOf('(', at);
    out = out.slice(0, at) + out.slice(open + 1 + statementFrom(out, open + 1).length + 1);
  }
  return out;
}

test('pages and scripts put no literal text on screen past the messages', () => {
  for (const name of sources('.html')) assert.deepEqual(literalTextsInPage(read(name)), [], name);
  for (const name of sources('.js')) assert.deepEqual(literalTextsInScript(read(name)), [], name);
  const manifest = JSON.parse(read('manifest.json'));
  for (const text of [manifest.name, manifest.description, manifest.action.default_title]) {
    assert.match(text, /^__MSG_\w+__$/);
  }
});

test('the literal-text scan sees texts in pages and scripts', () => {
  assert.deepEqual(literalTextsInPage('<h1>Hello there</h1><p data-i18n="x">Fine</p><input placeholder="Type here">'
    + '<input placeholder="https://intranet.example/"><script>a.textContent = "no"</script>'),
  ['Hello there', 'placeholder="Type here"']);
  assert.deepEqual(literalTextsInScript([
    "title.textContent = 'Checking the site list…';",
    "status.textContent = ok ? msg('ieAnswered', reply) : `Error: ${error}`;",
    "what.textContent = msg('confirmExplain', from ?? msg('unknown'));",
    "row.className = 'line error';",
    "ext.contextMenus.create({ id: 'open-link', title: 'Open link in Internet Explorer', contexts: ['link'] });",
    "ext.action.setTitle({ title: msg('badgeTitle', text) });",
    "el.title = `navbridge: ${text}`;",
  ].join('\n')), [
    ".textContent = 'Checking the site list…'",
    '.textContent = `Error: ${error}`',
    "title: 'Open link in Internet Explorer'",
    '.title = `navbridge: ${text}`',
  ]);
});

// What a native-speaking reviewer checked that a machine can check again:
// French typography, no message that begins or ends with a blank (sentences
// are composed in the messages, see twoSentences), one spelling per glossary
// term (tests/extension/wording.json, extension/_locales/GLOSSARY.md), and the
// lengths browsers allow. The ADML strings get the same French and glossary
// checks in tests/setup_wine/policy_templates_test.py.
const wording = JSON.parse(fs.readFileSync(new URL('./wording.json', import.meta.url), 'utf8'));

// U+00A0 before ":" and between a number and its unit, U+202F (or U+00A0)
// before ";", "?", "!" and inside « ». Only punctuation that ends a clause
// (a blank, ")" or the end after it) counts: the ":" and "?" of an address,
// or the "!" that starts a rule, are left alone.
const FRENCH_RULES = [
  ['an ordinary blank before : ; ? ! or »', / (?:[:;?!](?=[\s)»]|$)|»)/],
  ['no non-breaking space before : ; ? or !', /[^\s][:;?!](?=[\s)»]|$)/],
  ['« without a non-breaking space after it', /«(?![\u00A0\u202F])/],
  ['» without a non-breaking space before it', /[^\u00A0\u202F]»/],
  ['an ordinary blank between a number and its unit', /(?<![\p{L}\d.-])(\d+|\$(COUNT|LENGTH|SECONDS|MINIMUM)\$) (?=\p{L})/u],
];

export function frenchTypographyProblems(text) {
  return FRENCH_RULES.filter(([, rule]) => rule.test(text)).map(([what]) => what);
}

const BADGES = ['badgeOk', 'badgeError'];
const BADGE_MAX = 4; // what the toolbar button shows in full
const DESCRIPTION_MAX = 132; // Chrome's limit for the manifest's description

// Problems with the wording of `all` ({language: messages}), one line each.
export function wordingProblems(all) {
  const problems = [];
  for (const [language, messages] of Object.entries(all)) {
    const forbidden = (wording.forbidden[language] ?? []).map(([pattern, use]) => [new RegExp(pattern, 'u'), use]);
    for (const [key, { message }] of Object.entries(messages)) {
      const where = `${language}: "${key}"`;
      if (/^\s|\s$/.test(message)) problems.push(`${where} begins or ends with a blank`);
      if (language === 'fr') {
        for (const what of frenchTypographyProblems(message)) problems.push(`${where}: ${what}`);
      }
      const words = message.replace(/\$\w+\$/g, '');
      for (const [pattern, use] of forbidden) {
        if (pattern.test(words)) problems.push(`${where} says ${words.match(pattern)[0]}: the glossary says ${use}`);
      }
    }
    for (const key of BADGES) {
      if (messages[key] && [...messages[key].message].length > BADGE_MAX) problems.push(`${language}: "${key}" is longer than ${BADGE_MAX} characters`);
    }
    const description = messages.extDescription?.message ?? '';
    if ([...description].length > DESCRIPTION_MAX) problems.push(`${language}: "extDescription" is longer than ${DESCRIPTION_MAX} characters`);
  }
  return problems;
}

test('the French typography rules tell right from wrong', () => {
  for (const [text, right] of wording.frenchCases) {
    assert.equal(frenchTypographyProblems(text).length === 0, right, `${JSON.stringify(text)}: ${frenchTypographyProblems(text)}`);
  }
});

test('every language keeps its typography, its glossary and the lengths browsers allow', () => {
  assert.deepEqual(wordingProblems(locales()), []);
});

test('the wording check finds a French colon, an edge blank, a glossary variant, a long badge and description', () => {
  const all = structuredClone(locales());
  all.fr.errorText.message = 'Erreur : $TEXT$';
  all.ja.popupNoneYet.message = ' まだありません。';
  all.en.formNeedsGrant.message = ' In Chromium, first allow navbridge to see your right-clicks on this site.';
  all.ko.popupFormsGranted.message = '페이지를 새로고침하면 이 사이트의 양식을 넘길 수 있습니다.';
  all.zh_CN.diagnosticsSiteListUrl.message = 'URL：$URL$';
  all.de.badgeError.message = 'FEHLER';
  all.fr.extDescription.message = 'x'.repeat(DESCRIPTION_MAX + 1);
  assert.deepEqual(wordingProblems(all).sort(), [
    'de: "badgeError" is longer than 4 characters',
    'en: "formNeedsGrant" begins or ends with a blank',
    'fr: "errorText": an ordinary blank before : ; ? ! or »',
    'fr: "extDescription" is longer than 132 characters',
    'ja: "popupNoneYet" begins or ends with a blank',
    'ko: "popupFormsGranted" says 새로고침: the glossary says 새로 고침',
    'zh_CN: "diagnosticsSiteListUrl" says URL: the glossary says 网址',
  ]);
});

// How a browser encodes a submitted form, shared by the right-click path
// (form.js), the submission watcher (submitwatch.js) and the background,
// which rebuilds the body the watcher reports and compares it with the
// request the browser made. A plain script: content scripts and the service
// worker cannot import modules; node's tests require it.
//
// The encoders take the form's entry list as [name, value] pairs of strings
// (a file makes a form uncarriable before it gets here) and produce text;
// the body is its UTF-8 bytes. Only `var` and function declarations at the
// top: the script may run again in a frame that already has it.

var FORM_URLENCODED = 'application/x-www-form-urlencoded';
var FORM_MULTIPART = 'multipart/form-data';
var FORM_TEXT_PLAIN = 'text/plain';
var FORM_ENCTYPES = [FORM_URLENCODED, FORM_MULTIPART, FORM_TEXT_PLAIN];

// Automatic switching carries a POST form's body of at most this many bytes,
// whatever its enctype, in every browser: Firefox shows extensions no
// url-encoded body much above 1 MiB (its parsed fields come empty), so no
// form larger than that can be checked there, and one limit for every
// enctype and browser keeps a form's fate the same wherever it is sent.
var FORM_BODY_MAX_BYTES = 1_000_000;

// Form submission sends every line break as CR LF, in names and values.
function crlf(text) {
  return text.replace(/\r\n|\r|\n/g, '\r\n');
}

function encodeUrlencoded(entries) {
  // URLSearchParams serializes as form submission does: UTF-8,
  // percent-encoded, spaces as "+".
  return new URLSearchParams(entries.map(([name, value]) => [crlf(name), crlf(value)])).toString();
}

function encodeTextPlain(entries) {
  return entries.map(([name, value]) => `${crlf(name)}=${crlf(value)}\r\n`).join('');
}

// Names go into a quoted header parameter: line breaks and quotation marks
// are percent-escaped there, as browsers write them.
function multipartName(name) {
  return crlf(name).replace(/\n/g, '%0A').replace(/\r/g, '%0D').replace(/"/g, '%22');
}

function encodeMultipart(entries, boundary) {
  const parts = entries.map(([name, value]) =>
    `--${boundary}\r\nContent-Disposition: form-data; name="${multipartName(name)}"\r\n\r\n${crlf(value)}\r\n`);
  return `${parts.join('')}--${boundary}--\r\n`;
}

// A boundary in the style browsers use: a fixed prefix and 16 random
// letters and digits, which no text field is expected to contain.
function newMultipartBoundary() {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  const random = crypto.getRandomValues(new Uint8Array(16));
  return `----navbridgeFormBoundary${[...random].map((b) => alphabet[b % alphabet.length]).join('')}`;
}

// The body and Content-Type of a POST form with `enctype`:
// {body, contentType}, or null for an enctype a browser does not send as
// such (it falls back to url-encoding, which the caller names).
function encodeFormBody(enctype, entries, boundary = newMultipartBoundary()) {
  if (enctype === FORM_URLENCODED) return { body: encodeUrlencoded(entries), contentType: FORM_URLENCODED };
  if (enctype === FORM_TEXT_PLAIN) return { body: encodeTextPlain(entries), contentType: FORM_TEXT_PLAIN };
  if (enctype === FORM_MULTIPART) {
    return { body: encodeMultipart(entries, boundary), contentType: `${FORM_MULTIPART}; boundary=${boundary}` };
  }
  return null;
}

// How many bytes the body of a POST form with `enctype` has as navbridge
// hands it over (its UTF-8 bytes; multipart with navbridge's boundary, whose
// length is fixed).
function formBodyBytes(enctype, entries) {
  const { body } = encodeFormBody(enctype, entries) ?? { body: '' };
  let bytes = body.length;
  for (let i = 0; i < body.length; i++) {
    const c = body.charCodeAt(i);
    // Two bytes up to U+07FF, three up to U+FFFF, four for a surrogate pair
    // (two for each half).
    if (c >= 0x80) bytes += c < 0x800 || (c >= 0xd800 && c <= 0xdfff) ? 1 : 2;
  }
  return bytes;
}

// The boundary of a multipart/form-data body: its first line without the
// leading "--" (and the trailing one of a body without parts). null when
// the body does not start like one.
function multipartBoundaryOf(body) {
  const match = /^--([^\r\n]{1,200}?)(?:--)?\r\n/.exec(body);
  return match ? match[1] : null;
}

// Whether `sent`, the text of the body the browser itself put into the
// request, is what the entries encode to. A multipart body is compared with
// its own boundary, which the browser chose.
function sameFormBody(enctype, entries, sent) {
  const boundary = enctype === FORM_MULTIPART ? multipartBoundaryOf(sent) : undefined;
  if (enctype === FORM_MULTIPART && boundary === null) return false;
  const encoded = encodeFormBody(enctype, entries, boundary);
  return encoded !== null && encoded.body === sent;
}

// Multipart names as a parser may give them back: with the escapes of
// multipartName resolved (Chromium and Firefox give %22 back as a quotation
// mark) or not (as written in the body). The escaping is lossy, so both
// sides are compared in this form.
function parsedMultipartName(name) {
  return name.replace(/%22/g, '"').replace(/%0D/g, '\r').replace(/%0A/g, '\n');
}

// Whether a name is an array index, which a JavaScript object lists first,
// in numeric order, whatever order it was added in.
function isArrayIndexName(name) {
  return /^(0|[1-9]\d*)$/.test(name) && Number(name) < 2 ** 32 - 1;
}

// Whether a browser's parsed view of the body ({name: [values]}, as
// webRequest gives formData) holds exactly the entries: each name's values
// in order and, where the browser lists the names in the order they first
// appear in the body (`namesInBodyOrder`: Firefox; Chromium sorts them),
// the names in the order of their first entry (names that are array indices
// aside, which any object lists first).
function sameFormFields(enctype, entries, fields, namesInBodyOrder = false) {
  const key = enctype === FORM_MULTIPART ? (name) => parsedMultipartName(crlf(name)) : (name) => name;
  const grouped = {};
  for (const [name, value] of entries) (grouped[key(crlf(name))] ??= []).push(crlf(value));
  const parsed = {};
  for (const [name, values] of Object.entries(fields)) (parsed[key(name)] ??= []).push(...(Array.isArray(values) ? values : [null]));
  const names = Object.keys(grouped);
  if (names.length !== Object.keys(parsed).length) return false;
  const ordered = (list) => list.filter((name) => !isArrayIndexName(name)).join('\u0000');
  const firstSeen = [...new Set(entries.map(([name]) => key(crlf(name))))];
  if (namesInBodyOrder && ordered(firstSeen) !== ordered(Object.keys(parsed))) return false;
  return names.every((name) => parsed[name]?.length === grouped[name].length &&
    parsed[name].every((value, i) => value === grouped[name][i]));
}

// Whether what the browser showed of a body (`shown`: {text} of its bytes,
// or {fields} parsed) is a cut-off start of what the entries encode to:
// browsers pass on no more than a limit of a large body. Only a shorter
// prefix counts; any other difference is a changed form.
function formBodyCut(enctype, entries, shown) {
  if (shown.text !== undefined) {
    const boundary = enctype === FORM_MULTIPART ? multipartBoundaryOf(shown.text) : undefined;
    if (enctype === FORM_MULTIPART && boundary === null) return false;
    const full = encodeFormBody(enctype, entries, boundary)?.body ?? '';
    return shown.text.length < full.length && full.startsWith(shown.text);
  }
  const flat = Object.entries(shown.fields).flatMap(([name, values]) => values.map((value) => [name, value]));
  const size = (list) => list.reduce((n, [name, value]) => n + name.length + String(value).length, 0);
  const wanted = entries.map(([name, value]) => [crlf(name), crlf(value)]);
  if (size(flat) >= size(wanted)) return false;
  const byName = {};
  for (const [name, value] of wanted) (byName[name] ??= []).push(value);
  return Object.entries(shown.fields).every(([name, values]) => values.length <= (byName[name]?.length ?? 0)
    && values.every((value, i) => typeof value === 'string' && byName[name][i].startsWith(value)));
}

// --- Reading a form in a page ----------------------------------------------
// Form attributes are read through the prototypes' getters: a field named
// "action" or "method" hides form.action and form.method.

// The getter of `name` on `proto`, called on `element`.
function viaPrototype(proto, name, element) {
  return Object.getOwnPropertyDescriptor(proto, name).get.call(element);
}
function formAttribute(form, name) {
  return viaPrototype(HTMLFormElement.prototype, name, form);
}

// The submitter's form* override of a form attribute, when it has one.
function submitterAttribute(submitter, attribute, getter) {
  if (!submitter || !Element.prototype.hasAttribute.call(submitter, attribute)) return null;
  return viaPrototype(Object.getPrototypeOf(submitter), getter, submitter);
}

function normalEncoding(name) {
  return name === 'utf-16le' || name === 'utf-16be' ? 'utf-8' : name;
}

// The form's encoding: the first label of accept-charset that names one,
// else the page's. UTF-16 submits as UTF-8.
function formEncoding(form) {
  for (const label of formAttribute(form, 'acceptCharset').trim().split(/\s+/).filter(Boolean)) {
    try {
      return normalEncoding(new TextDecoder(label).encoding);
    } catch {
      // not an encoding label: the next one counts
    }
  }
  return normalEncoding(new TextDecoder(viaPrototype(Document.prototype, 'characterSet', viaPrototype(Node.prototype, 'ownerDocument', form))).encoding);
}

// Where and how the form goes when `submitter` (or null) submits it:
// {method, action (resolved), enctype, encoding}.
function formSubmissionTarget(form, submitter) {
  return {
    method: submitterAttribute(submitter, 'formmethod', 'formMethod') ?? formAttribute(form, 'method'),
    // Resolved against the page; the page's address when empty.
    action: submitterAttribute(submitter, 'formaction', 'formAction') ?? formAttribute(form, 'action'),
    enctype: submitterAttribute(submitter, 'formenctype', 'formEnctype') ?? formAttribute(form, 'enctype'),
    encoding: formEncoding(form),
  };
}

if (typeof module === 'object' && module.exports) {
  module.exports = {
    FORM_URLENCODED, FORM_MULTIPART, FORM_TEXT_PLAIN, FORM_ENCTYPES, FORM_BODY_MAX_BYTES, encodeFormBody, formBodyBytes,
    multipartBoundaryOf,
    sameFormBody, sameFormFields, formBodyCut,
  };
}

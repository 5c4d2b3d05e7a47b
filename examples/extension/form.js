// Content script: remembers the field the context menu was opened on and,
// when the background asks, turns that field's form into what a browser would
// submit for it (without a submit button).

let contextTarget = null;

// Capture phase at document_start: seen before any page handler can stop it.
document.addEventListener('contextmenu', (event) => {
  contextTarget = event.composedPath()[0] ?? event.target;
}, true);

ext.runtime.onMessage.addListener((request, sender, sendResponse) => {
  if (request?.type !== 'collect-form') return false;
  try {
    sendResponse(collectForm(contextTarget ?? document.activeElement));
  } catch (e) {
    sendResponse({ ok: false, error: `Could not read the form: ${e.message}` });
  }
  return false;
});

// A form's encoding, as form submission picks it: the first label of
// accept-charset that names an encoding, else the page's encoding. UTF-16
// submits as UTF-8.
function formEncoding(form) {
  for (const label of form.acceptCharset.trim().split(/\s+/).filter(Boolean)) {
    try {
      return normalEncoding(new TextDecoder(label).encoding);
    } catch {
      // not an encoding label: the next one counts
    }
  }
  return normalEncoding(new TextDecoder(document.characterSet).encoding);
}
const normalEncoding = (name) => (name === 'utf-16le' || name === 'utf-16be' ? 'utf-8' : name);

// Form submission sends every line break as CR LF, in names and values.
const crlf = (text) => text.replace(/\r\n|\r|\n/g, '\r\n');

// Resolves with {ok: true, method: "post"|"get", url, body} (body: the
// application/x-www-form-urlencoded entries) or {ok: false, error}.
function collectForm(field) {
  const form = field?.form ?? field?.closest?.('form') ?? null;
  if (!form) return { ok: false, error: 'This field is not in a form.' };

  const method = form.method; // "get", "post" or "dialog"
  if (method !== 'get' && method !== 'post') {
    return { ok: false, error: `Forms with method "${method}" are not sent to Internet Explorer.` };
  }
  const action = new URL(form.action); // resolved against the page; the page's address when empty
  if (action.protocol !== 'http:' && action.protocol !== 'https:') {
    return { ok: false, error: `Only http and https forms can be sent (this one goes to ${action.protocol}).` };
  }
  if (method === 'post' && form.enctype === 'multipart/form-data') {
    return { ok: false, error: 'This form uploads with multipart/form-data, which navbridge does not send: nothing was sent.' };
  }
  if (method === 'post' && form.enctype !== 'application/x-www-form-urlencoded') {
    return { ok: false, error: `Only url-encoded forms can be sent (this one uses ${form.enctype}): nothing was sent.` };
  }
  const encoding = formEncoding(form);
  if (encoding !== 'utf-8') {
    return { ok: false, error: `Only UTF-8 forms are supported (this form is ${encoding}): nothing was sent.` };
  }

  const pairs = [];
  for (const [name, value] of new FormData(form)) {
    if (typeof value !== 'string') {
      return { ok: false, error: 'This form has a file input; files cannot be sent to Internet Explorer: nothing was sent.' };
    }
    pairs.push([crlf(name), crlf(value)]);
  }
  // URLSearchParams serializes exactly as form submission does: UTF-8,
  // percent-encoded, spaces as "+".
  const encoded = new URLSearchParams(pairs).toString();

  if (method === 'post') return { ok: true, method, url: action.href, body: encoded };
  // A GET form replaces the action's query with the fields, keeps its fragment.
  const fragment = action.hash;
  action.hash = '';
  action.search = '';
  return { ok: true, method, url: `${action.href}?${encoded}${fragment}` };
}

// The POST forms of the switching tests and the checks on what reached the
// server, for every browser's switching test: each test serves
// postFormsPage twice (its forms posting to an unlisted and to a listed
// prefix), submits each form on both, and compares what the browser posted
// to the unlisted copy with what Internet Explorer got for the listed one.
import { check, withoutBoundary } from './common.mjs';

// The forms navbridge carries: #post-<key>, each with the same text fields.
export const CARRIED_POSTS = [
  { key: 'urlencoded', enctype: 'application/x-www-form-urlencoded' },
  { key: 'text', enctype: 'text/plain' },
  { key: 'multipart', enctype: 'multipart/form-data' },
];

// A url-encoded form that opens its response in a new tab: the POST starts
// in a tab other than the form's.
export const NEW_TAB_POST = { key: 'newtab', enctype: 'application/x-www-form-urlencoded' };

// The forms that stay in the browser: #post-<key>, and the notice (the
// data-state of the extension's page) that says why.
export const HELD_POSTS = [
  { key: 'file', state: 'file', what: 'a file upload' },
  { key: 'latin1', state: 'encoding', what: 'a form encoded as windows-1252' },
  { key: 'late', state: 'differs', what: 'a form whose fields a page script changes after navbridge read them' },
];

// Fields whose encodings differ between the enctypes: reserved characters,
// non-ASCII, a line break (textarea: LF in the page, CR LF when sent),
// quotation marks in a name, and the submitter's own name and value.
const FIELDS = `<input name="q" value="x y&amp;z=1+1 Grüße ✓ 😀">
  <input type="hidden" name="say &quot;hi&quot;" value="&quot;quoted&quot; 'single'">
  <textarea name="note">first line
second line</textarea>
  <input type="checkbox" name="agree" value="yes" checked><input type="checkbox" name="no" value="never">`;

// A page with every form, posting to `${actionPrefix}/<key>`.
export function postFormsPage(actionPrefix) {
  const form = (key, attributes, extra = '') => `<form id="post-${key}" method="post" action="${actionPrefix}/${key}" ${attributes}>
  ${FIELDS}${extra}
  <button name="go" value="sent">Send</button>
</form>`;
  return `<!doctype html>
<meta charset="utf-8">
<title>navbridge POST forms</title>
${CARRIED_POSTS.map(({ key, enctype }) => form(key, `enctype="${enctype}"`)).join('\n')}
${form('file', 'enctype="multipart/form-data"', '<input type="file" name="upload">')}
${form('latin1', 'accept-charset="windows-1252"')}
${form('late', '')}
${form(NEW_TAB_POST.key, `enctype="${NEW_TAB_POST.enctype}" target="_blank"`)}
<script>
  // Runs after the extension's listener, which the browser added first.
  addEventListener('formdata', (event) => {
    if (event.target.id === 'post-late') event.formData.append('late', 'added');
  });
</script>
`;
}

// Prints the checks of one carried form: Internet Explorer got POST with
// exactly the body and Content-Type the browser posts (multipart: up to the
// boundary, which each chooses), and the listed site got nothing from the
// browser. `fromBrowser`: the browser's request to the unlisted copy;
// `fromIE`: Internet Explorer's to the listed URL; `browserToListed`: the
// browser's requests to the listed URL.
export function checkCarriedPost(browserName, { enctype, key }, fromBrowser, fromIE, browserToListed) {
  const what = `the POST form #post-${key} (${enctype}) to a listed URL`;
  if (!check(fromBrowser && fromIE, `${what}: the server got it from ${browserName} (unlisted copy) and from Internet Explorer`,
    `${browserName}: ${fromBrowser ? 'yes' : 'nothing'}; IE: ${fromIE ? 'yes' : 'nothing'}`)) return;
  const [b, ie] = [withoutBoundary(fromBrowser), withoutBoundary(fromIE)];
  console.log(`     ${browserName}: ${fromBrowser.method} ${fromBrowser.url} ${b.type} ${JSON.stringify(b.body.toString('utf8'))}`);
  console.log(`     IE:       ${fromIE.method} ${fromIE.url} ${ie.type} ${JSON.stringify(ie.body.toString('utf8'))}`);
  check(fromIE.method === 'POST' && fromBrowser.method === 'POST' && fromIE.url.endsWith(`/${key}`),
    `${what}: Internet Explorer got POST ${fromIE.url}`);
  check(ie.body.equals(b.body), `${what}: Internet Explorer got exactly the body ${browserName} posts (${fromIE.body.length} bytes${
    enctype.startsWith('multipart') ? ', boundaries aside' : ''})`, `IE ${ie.body.toString('hex')} vs ${b.body.toString('hex')}`);
  check(ie.type === b.type && b.type.startsWith(enctype), `${what}: with its Content-Type (${fromIE.headers['content-type']})`,
    `IE ${ie.type} vs ${b.type}`);
  check(browserToListed.length === 0, `${what}: the listed site got nothing from ${browserName}`);
}

// Prints the check of a form that stays: the extension's page shows its
// notice (`shown`: {title, state}) and nobody got the form.
export function checkHeldPost({ what, state }, shown, requests) {
  check(shown.title === 'This form was not sent' && shown.state === state && requests.length === 0,
    `${what} stays in the browser with its notice ("${shown.title}", ${shown.state}); the site got nothing`,
    `${requests.length} request(s) for it`);
}

// Injected by the background into the frame where the user chose "Submit
// this form in Internet Explorer". navbridgeSubmitForm submits the form of
// the field the user right-clicked as a person pressing Enter in it would:
// the form's default button as submitter, the page's submit and formdata
// handlers run, constraint validation applied. A submit listener of ours,
// added last, takes the form data set and cancels the browser's own
// navigation. Runs after formencode.js, whose helpers read the form's
// attributes and encode it.

// The element the user right-clicked, or null when it cannot be known.
function rightClickedElement(targetElementId) {
  const menus = globalThis.browser?.menus ?? globalThis.browser?.contextMenus;
  if (targetElementId != null && menus?.getTargetElement) return menus.getTargetElement(targetElementId);
  return globalThis.navbridgeRightClick?.target ?? null;
}

const FORM_OWNER_PROTOTYPES = [HTMLInputElement, HTMLTextAreaElement, HTMLSelectElement, HTMLButtonElement,
  HTMLFieldSetElement, HTMLOutputElement, HTMLObjectElement].map((type) => type.prototype);

// The form owner of a form control (its form= attribute honoured), or
// undefined when `element` is not one.
function formOwner(element) {
  const proto = FORM_OWNER_PROTOTYPES.find((p) => p.isPrototypeOf(element));
  return proto ? viaPrototype(proto, 'form', element) : undefined;
}

// The form's default button: its first submit button in tree order, image
// buttons included (which form.elements leaves out).
function defaultButton(form) {
  // Through the prototypes: a field named getRootNode or querySelectorAll
  // hides the form's and the document's own.
  const root = Node.prototype.getRootNode.call(form);
  const query = (Document.prototype.isPrototypeOf(root) ? Document : DocumentFragment).prototype.querySelectorAll;
  const candidates = query.call(root, 'button, input[type="submit" i], input[type="image" i]');
  for (const element of candidates) {
    if (formOwner(element) !== form) continue;
    if (HTMLInputElement.prototype.isPrototypeOf(element)) return element;
    if (viaPrototype(HTMLButtonElement.prototype, 'type', element) === 'submit') return element;
  }
  return null;
}

// The first field that fails validation, as [name, message].
function firstInvalidField(form) {
  for (const element of formAttribute(form, 'elements')) {
    if (element.willValidate && !element.validity.valid) {
      return [element.name || element.id || element.localName, element.validationMessage];
    }
  }
  return null;
}

// The form data set as the browser submits it with `submitter`. Chromium's
// FormData leaves an image button's click coordinates out, so a hidden
// placeholder beside the button marks where "name.x=0&name.y=0" (a click
// without a pointer) go; it is removed before anything else runs.
function submittedEntries(form, submitter) {
  const isImage = submitter && HTMLInputElement.prototype.isPrototypeOf(submitter) &&
    viaPrototype(HTMLInputElement.prototype, 'type', submitter) === 'image';
  if (!isImage) return [...new FormData(form, submitter)];
  const marker = document.createElement('input');
  marker.type = 'hidden';
  marker.name = `navbridge-${crypto.randomUUID()}`;
  const owner = Element.prototype.getAttribute.call(submitter, 'form');
  if (owner !== null) marker.setAttribute('form', owner);
  Element.prototype.before.call(submitter, marker);
  let entries;
  try {
    entries = [...new FormData(form, submitter)];
  } finally {
    marker.remove();
  }
  const name = submitter.name;
  const coordinates = name ? [[`${name}.x`, '0'], [`${name}.y`, '0']] : [['x', '0'], ['y', '0']];
  const given = entries.some(([n]) => n === coordinates[0][0]);
  return entries.flatMap((entry) => (entry[0] !== marker.name ? [entry] : given ? [] : coordinates));
}

// Turns the submitted form into {ok: true, method, url, body?, contentType?},
// or {ok: false, problem, detail?} (see navbridgeSubmitForm). The enctype
// getter gives one of the three enctypes (an unknown one reads as
// url-encoded, as the browser sends it).
function encodeSubmission(form, submitter, entries) {
  const { method, action: actionText, enctype, encoding } = formSubmissionTarget(form, submitter);
  if (method !== 'get' && method !== 'post') {
    return { ok: false, problem: 'method', detail: method };
  }
  const action = new URL(actionText);
  if (action.protocol !== 'http:' && action.protocol !== 'https:') {
    return { ok: false, problem: 'protocol', detail: action.protocol };
  }
  if (encoding !== 'utf-8') {
    return { ok: false, problem: 'encoding', detail: encoding };
  }
  if (entries.some(([, value]) => typeof value !== 'string')) {
    return { ok: false, problem: 'file' };
  }
  if (method === 'post') return { ok: true, method, url: action.href, ...encodeFormBody(enctype, entries) };
  const { body } = encodeFormBody(FORM_URLENCODED, entries);
  // A GET form replaces the action's query with the fields, keeps its fragment.
  const fragment = action.hash;
  action.hash = '';
  action.search = '';
  return { ok: true, method, url: `${action.href}?${body}${fragment}` };
}

// Submits the form of the right-clicked field as a person would and returns
// what the browser would have sent ({ok: true, method, url, body?,
// contentType?}), or {ok: false, problem, detail?} with nothing sent
// anywhere. This runs in the web page, where the extension's messages are
// not loaded: `problem` names what stopped the form ('unknownTarget',
// 'notAField', 'noForm', 'buttonDisabled', 'cancelled', 'invalid',
// 'stopped', 'method', 'protocol', 'encoding', 'file') and the background
// words it in the browser's language (formProblemText).
function navbridgeSubmitForm(targetElementId) {
  const field = rightClickedElement(targetElementId);
  if (!field) {
    return { ok: false, problem: 'unknownTarget' };
  }
  const form = formOwner(field);
  if (form === undefined) return { ok: false, problem: 'notAField' };
  if (form === null) return { ok: false, problem: 'noForm' };

  const submitter = defaultButton(form);
  if (submitter && submitter.disabled) {
    return { ok: false, problem: 'buttonDisabled' };
  }
  let result = null;
  const takeSubmission = (event) => {
    if (!event.isTrusted || event.target !== form) return;
    if (event.defaultPrevented) {
      result = { ok: false, problem: 'cancelled' };
      return;
    }
    event.preventDefault(); // the browser's own navigation
    result = encodeSubmission(form, event.submitter, submittedEntries(form, event.submitter));
  };
  window.addEventListener('submit', takeSubmission);
  try {
    HTMLFormElement.prototype.requestSubmit.call(form, submitter);
  } finally {
    window.removeEventListener('submit', takeSubmission);
  }
  if (result) return result;
  const invalid = firstInvalidField(form);
  if (invalid) return { ok: false, problem: 'invalid', detail: invalid };
  return { ok: false, problem: 'stopped' };
}

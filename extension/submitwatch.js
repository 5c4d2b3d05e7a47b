// A content script of the build deployed by policy, in every frame from
// document_start, after formencode.js. It tells the background what each
// POST form submission of the page carries, so that a POST to a site that
// opens in Internet Explorer can be handed over with the very fields the
// browser encodes: the `formdata` event of a submission holds the entry
// list the browser is about to send (after the page's own submit and
// formdata handlers, which may change fields), and the `submit` event
// before it names the submitter, whose formaction, formmethod and
// formenctype count. formdata bubbles: this listener on window runs after
// the form's own handlers. A page handler that still changes the fields
// later makes the report differ from the request, which the background
// then refuses to hand over. It sends nothing but the report.
if (!globalThis.navbridgeSubmitWatch) {
  globalThis.navbridgeSubmitWatch = true;
  const runtime = (globalThis.browser ?? globalThis.chrome).runtime;
  // The submitter of the submission under way, for its formdata event,
  // which follows in the same task; form.submit() has no submit event.
  let pending = null;
  window.addEventListener('submit', (event) => {
    if (!event.isTrusted) return;
    pending = { form: event.target, submitter: event.submitter ?? null };
    setTimeout(() => { pending = null; });
  }, true);
  window.addEventListener('formdata', (event) => {
    if (!event.isTrusted || !HTMLFormElement.prototype.isPrototypeOf(event.target)) return;
    const form = event.target;
    const submitter = pending?.form === form ? pending.submitter : null;
    pending = null;
    let target;
    try {
      target = formSubmissionTarget(form, submitter);
    } catch {
      return;
    }
    // GET forms travel in the URL, which the background sees whole.
    if (target.method !== 'post') return;
    const entries = [];
    let hasFile = false;
    // Stepped by hand: Firefox's content scripts see the page's iterator
    // through a wrapper that is not iterable itself.
    const iterator = FormData.prototype.entries.call(event.formData);
    for (let step = iterator.next(); !step.done; step = iterator.next()) {
      const [name, value] = step.value;
      if (typeof value === 'string') entries.push([name, value]);
      else hasFile = true;
    }
    runtime.sendMessage({
      type: 'form-submission',
      submission: {
        method: 'POST', url: new URL(target.action, location.href).href, enctype: target.enctype,
        encoding: target.encoding, hasFile, entries: hasFile ? [] : entries,
      },
    }).catch(() => {});
  }, false);
}

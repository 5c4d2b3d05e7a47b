// A content script of the build deployed by policy, in every frame from
// document_start, after formencode.js. It tells the background what each
// POST form submission of the page carries, so that a POST to a site that
// opens in Internet Explorer can be handed over with the very fields the
// browser encodes. One report per form and task: a submission's trusted
// `submit` event names the submitter (whose formaction, formmethod and
// formenctype count), then its `formdata` event holds the entry list the
// browser is about to send (after the page's own submit and formdata
// handlers, which may change fields). A page's `new FormData(form)` fires
// formdata too, in a submit handler even before the browser's own, which
// Chromium fires a task later; so the submitter is kept for the form a
// moment, not taken by the first formdata, and the task's last formdata is
// reported when the task is over and the browser has read the form's action
// and enctype. The background takes the newest report. A page handler that still changes
// the fields after the entries were copied makes the report differ from
// the request, which the background then refuses to hand over. It sends
// nothing but the report.
if (!globalThis.navbridgeSubmitWatch) {
  globalThis.navbridgeSubmitWatch = true;
  const runtime = (globalThis.browser ?? globalThis.chrome).runtime;
  // form -> {submitter, time} of its last trusted submit event, kept for the
  // submission's formdata, which may come a task later.
  const submitters = new Map();
  const SUBMITTER_KEEP_MS = 1000;
  // form -> the entries of its last formdata event in this task.
  const lastEntries = new Map();
  let reportScheduled = false;

  const report = () => {
    reportScheduled = false;
    const now = performance.now();
    for (const [form, { time }] of submitters) if (now - time > SUBMITTER_KEEP_MS) submitters.delete(form);
    for (const [form, { formData, entries, hasFile }] of lastEntries) {
      const submitter = submitters.get(form)?.submitter ?? null;
      let target;
      try {
        target = formSubmissionTarget(form, submitter);
      } catch {
        continue;
      }
      // GET forms travel in the URL, which the background sees whole.
      if (target.method !== 'post') continue;
      runtime.sendMessage({
        type: 'form-submission',
        submission: {
          method: 'POST', url: new URL(target.action, location.href).href, enctype: target.enctype,
          encoding: target.encoding, hasFile, entries: hasFile ? [] : entries,
          // A handler after this one changed the entry list (what the
          // browser sends, then, is not what was copied).
          changed: JSON.stringify(readEntries(formData)) !== JSON.stringify({ entries, hasFile }),
        },
      }).catch(() => {});
    }
    lastEntries.clear();
  };
  const reportAfterThisTask = () => {
    if (reportScheduled) return;
    reportScheduled = true;
    setTimeout(report);
  };

  window.addEventListener('submit', (event) => {
    if (!event.isTrusted) return;
    submitters.set(event.target, { submitter: event.submitter ?? null, time: performance.now() });
  }, true);
  // {entries: [name, value] of the text fields, hasFile}.
  const readEntries = (formData) => {
    const entries = [];
    let hasFile = false;
    // Stepped by hand: Firefox's content scripts see the page's iterator
    // through a wrapper that is not iterable itself.
    const iterator = FormData.prototype.entries.call(formData);
    for (let step = iterator.next(); !step.done; step = iterator.next()) {
      const [name, value] = step.value;
      if (typeof value === 'string') entries.push([name, value]);
      else hasFile = true;
    }
    return { entries, hasFile };
  };
  window.addEventListener('formdata', (event) => {
    if (!event.isTrusted || !HTMLFormElement.prototype.isPrototypeOf(event.target)) return;
    lastEntries.set(event.target, { formData: event.formData, ...readEntries(event.formData) });
    reportAfterThisTask();
  }, false);
}

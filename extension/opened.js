// The page a tab shows after its navigation went to Internet Explorer (or,
// for a form, was held back), the short "checking" stop a navigation
// makes when the background was asleep, and the stop of a POST form, which
// the background finishes from here: it hands the form over, asks the user
// first, or says why it stays. body's data-state names what is shown.
//
// The address names a token only: the background keeps what the page is
// about (the URL, the decision, the form) for the tab it sent there, and
// answers only that tab's top frame. Framed, by a web page or any other,
// the page does nothing at all.
const params = new URLSearchParams(location.search);
const token = params.get('token') ?? '';
const title = document.getElementById('title');
const what = document.getElementById('what');
const status = document.getElementById('status');
const retry = document.getElementById('retry');
const ask = (type, extra = {}) => ext.runtime.sendMessage({ type, token, ...extra });

function showOutcome(outcome) {
  if (!outcome) return;
  status.className = outcome.ok ? '' : 'error';
  status.textContent = outcome.ok ? `Internet Explorer answered: ${outcome.reply}` : `Error: ${outcome.error}`;
}

async function tryAgain() {
  status.className = '';
  status.textContent = 'Opening…';
  const answer = await ask('switching-retry');
  if (answer.notice) showPostAnswer(answer);
  else showOutcome(answer.outcome);
}

async function resume() {
  title.textContent = 'Checking the site list…';
  what.textContent = 'navbridge is checking whether this address opens in Internet Explorer:';
  retry.hidden = true;
  const answer = await ask('switching-resume');
  if (answer.go) {
    location.replace(answer.go);
    return;
  }
  if (!answer.outcome) {
    showPostAnswer(answer);
    return;
  }
  title.textContent = 'Opened in Internet Explorer';
  what.textContent = 'This address was opened in Internet Explorer:';
  retry.hidden = true;
  showOutcome(answer.outcome);
}

// Why a POST form stays, by the background's notice.
const POST_NOTICES = {
  file: () => 'This form uploads a file. navbridge carries only text fields to Internet Explorer, so the form '
    + 'stayed here and nothing was sent:',
  encoding: (detail) => `This form is encoded as ${detail}, not UTF-8. navbridge carries only UTF-8 forms to `
    + 'Internet Explorer, so the form stayed here and nothing was sent:',
  unread: (detail) => `navbridge could not read what this form sends${detail ? ` (${detail})` : ''}, so it `
    + 'stayed here and nothing was sent:',
  differs: () => 'The request this form made differs from what navbridge read from the page (a script changed '
    + 'it), so it stayed here and nothing was sent:',
  toolarge: () => 'The browser did not show navbridge what this form sends (it does not pass on bodies this large), '
    + 'so it stayed here and nothing was sent:',
  gone: () => 'This page was already handled, or navbridge restarted since; nothing more was sent:',
};

// The confirmation's buttons come alive only after this long, so that a
// click meant for the page before (a double-click on its submit button)
// cannot answer it.
const CONFIRMATION_INERT_MS = 1000;

// Shows the confirmation's buttons, inert for CONFIRMATION_INERT_MS; then
// "Don't send" has the focus. A click counts only when its pointer went
// down on that button after the buttons came alive (a click by keyboard
// has no pointer); `answer(send)` runs once.
function armConfirmation(answer) {
  const box = document.getElementById('confirm');
  const buttons = [document.getElementById('send'), document.getElementById('decline')];
  let liveAt = Infinity;
  let pressed = null;
  let answered = false;
  for (const button of buttons) {
    button.disabled = true;
    button.addEventListener('pointerdown', (event) => {
      pressed = event.isTrusted && performance.now() >= liveAt ? button : null;
    });
    button.addEventListener('click', (event) => {
      if (answered || !event.isTrusted || performance.now() < liveAt) return;
      if (event.detail !== 0 && pressed !== button) return;
      answered = true;
      box.hidden = true;
      answer(button.id === 'send');
    });
  }
  box.hidden = false;
  setTimeout(() => {
    for (const button of buttons) button.disabled = false;
    liveAt = performance.now();
    buttons[1].focus();
    document.body.dataset.state = 'confirm';
  }, CONFIRMATION_INERT_MS);
}

function showPostAnswer(answer) {
  const confirmBox = document.getElementById('confirm');
  confirmBox.hidden = true;
  retry.hidden = true;
  if (answer?.confirm) {
    title.textContent = 'Send this form to Internet Explorer?';
    what.textContent = `A page of another site (${answer.confirm.from ?? 'unknown'}) sent this form to a site that `
      + 'opens in Internet Explorer, which would send it with your sign-in to that site. Send it only if you meant to:';
    document.getElementById('url').textContent = `${answer.confirm.method} ${answer.confirm.url}`;
    status.textContent = 'Nothing has been sent yet.';
    armConfirmation(async (send) => showPostAnswer(await ask('switching-post-answer', { send })));
  } else if (answer?.dropped) {
    document.body.dataset.state = 'declined';
    title.textContent = 'This form was not sent';
    what.textContent = 'You chose not to send it; nothing was sent:';
    status.textContent = '';
  } else if (answer?.outcome) {
    document.body.dataset.state = answer.outcome.ok ? 'sent' : 'failed';
    title.textContent = 'Opened in Internet Explorer';
    what.textContent = 'This form was sent to Internet Explorer:';
    showOutcome(answer.outcome);
    if (answer.back && history.length > 1) history.back();
  } else {
    const notice = POST_NOTICES[answer?.notice] ? answer.notice : 'unread';
    document.body.dataset.state = notice;
    title.textContent = 'This form was not sent';
    what.textContent = POST_NOTICES[notice](answer?.notice ? answer.detail : answer?.error);
    status.textContent = '';
  }
}

async function carryPost() {
  document.body.dataset.state = 'sending';
  title.textContent = 'Sending this form to Internet Explorer…';
  what.textContent = 'This form is addressed to a site that opens in Internet Explorer:';
  retry.hidden = true;
  showPostAnswer(await ask('switching-post'));
}

function showHeld(page) {
  title.textContent = 'This form was not sent';
  retry.hidden = true;
  if (page.state === 'held') {
    what.textContent = 'This request is addressed to a site that opens in Internet Explorer. navbridge carries '
      + 'only GET and POST there, and did not send it here either, so the site received nothing:';
    status.textContent = `Rule: ${page.rule ?? ''}`;
  } else {
    what.textContent = 'navbridge was starting and could not check the site list in time; nothing was sent. '
      + 'Go back and submit the form again:';
  }
}

async function start() {
  // The tab had a page before: it goes back there.
  if (params.get('back') && history.length > 1) {
    history.back();
    return;
  }
  const page = await ask('switching-page');
  if (!page?.state) {
    retry.hidden = true;
    showPostAnswer(page);
    return;
  }
  document.getElementById('url').textContent = page.url;
  if (page.state === 'post') carryPost();
  else if (page.state === 'checking') resume();
  else if (page.state === 'held' || page.state === 'starting') showHeld(page);
  else retry.addEventListener('click', tryAgain);
}

if (window.top === window) start();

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

// The heading, which is the tab's title too, and the line under it.
function show(titleText, whatText) {
  title.textContent = titleText;
  document.title = titleText;
  what.textContent = whatText;
}

// What the page says before the background has answered, by the state its
// address names (the background's answer decides what it does).
const FIRST_TEXTS = {
  checking: () => [msg('checkingTitle'), msg('checkingAddress')],
  opened: () => [msg('openedTitle'), msg('openedAddress')],
  post: () => [msg('sendingTitle'), msg('sendingExplain')],
  held: () => [msg('notSentTitle'), ''],
  starting: () => [msg('notSentTitle'), ''],
};

function showOutcome(outcome) {
  if (!outcome) return;
  status.className = outcome.ok ? '' : 'error';
  status.textContent = outcome.ok ? msg('ieAnswered', outcome.reply) : msg('errorText', outcome.error);
}

async function tryAgain() {
  status.className = '';
  status.textContent = msg('openedOpening');
  const answer = await ask('switching-retry');
  if (answer.notice) showPostAnswer(answer);
  else showOutcome(answer.outcome);
}

async function resume() {
  show(msg('checkingTitle'), msg('checkingAddress'));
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
  document.body.dataset.state = answer.outcome.ok ? 'opened' : 'failed';
  show(msg('openedTitle'), msg('openedAddress'));
  retry.hidden = true;
  showOutcome(answer.outcome);
  // As after any switched navigation: back where the tab was, or closed.
  if (answer.back && history.length > 1) history.back();
}

// Why a POST form stays, by the background's notice.
const POST_NOTICES = {
  file: () => msg('noticeFile'),
  encoding: (detail) => msg('noticeEncoding', detail),
  unread: (detail) => (detail ? msg('noticeUnreadDetail', detail) : msg('noticeUnread')),
  differs: () => msg('noticeDiffers'),
  toolarge: (detail) => (detail === 'limit' ? msg('noticeOverLimit') : msg('noticeTooLarge')),
  gone: () => msg('noticeGone'),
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
    show(msg('confirmTitle'), msg('confirmExplain', answer.confirm.from ?? msg('confirmFromUnknown')));
    document.getElementById('url').textContent = `${answer.confirm.method} ${answer.confirm.url}`;
    status.textContent = msg('confirmNothingSent');
    armConfirmation(async (send) => showPostAnswer(await ask('switching-post-answer', { send })));
  } else if (answer?.dropped) {
    document.body.dataset.state = 'declined';
    show(msg('notSentTitle'), msg('declinedExplain'));
    status.textContent = '';
  } else if (answer?.outcome) {
    document.body.dataset.state = answer.outcome.ok ? 'sent' : 'failed';
    show(msg('openedTitle'), msg('formSentExplain'));
    showOutcome(answer.outcome);
    if (answer.back && history.length > 1) history.back();
  } else {
    const notice = POST_NOTICES[answer?.notice] ? answer.notice : 'unread';
    document.body.dataset.state = notice;
    show(msg('notSentTitle'), POST_NOTICES[notice](answer?.notice ? answer.detail : answer?.error));
    status.textContent = '';
  }
}

async function carryPost() {
  document.body.dataset.state = 'sending';
  show(msg('sendingTitle'), msg('sendingExplain'));
  retry.hidden = true;
  showPostAnswer(await ask('switching-post'));
}

function showHeld(page) {
  document.body.dataset.state = page.state;
  retry.hidden = true;
  show(msg('notSentTitle'), page.state === 'held' ? msg('heldExplain') : msg('startingExplain'));
  if (page.state === 'held') status.textContent = msg('heldRule', page.rule ?? '');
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
  else {
    document.body.dataset.state = 'opened';
    show(msg('openedTitle'), msg('openedAddress'));
    retry.hidden = false;
    retry.addEventListener('click', tryAgain);
  }
}

if (window.top === window) {
  const [firstTitle, firstWhat] = FIRST_TEXTS[params.get('state')]?.() ?? ['', ''];
  show(firstTitle, firstWhat);
  start();
}

// The page a tab shows after its navigation went to Internet Explorer (or,
// for a form, was held back), the short "checking" stop a navigation
// makes when the background was asleep, and the stop of a POST form, which
// the background finishes from here: it hands the form over, asks the user
// first, or says why it stays. body's data-state names what is shown.
const params = new URLSearchParams(location.search);
const url = params.get('url') ?? '';
const title = document.getElementById('title');
const what = document.getElementById('what');
const status = document.getElementById('status');
const retry = document.getElementById('retry');
document.getElementById('url').textContent = url;

function showOutcome(outcome) {
  if (!outcome) return;
  status.className = outcome.ok ? '' : 'error';
  status.textContent = outcome.ok ? `Internet Explorer answered: ${outcome.reply}` : `Error: ${outcome.error}`;
}

async function tryAgain() {
  status.className = '';
  status.textContent = 'Opening…';
  showOutcome(await ext.runtime.sendMessage({ type: 'switching-retry', url }));
}

async function resume() {
  title.textContent = 'Checking the site list…';
  what.textContent = 'navbridge is checking whether this address opens in Internet Explorer:';
  retry.hidden = true;
  const answer = await ext.runtime.sendMessage({ type: 'switching-resume', url });
  if (answer.go) {
    location.replace(answer.go);
    return;
  }
  title.textContent = 'Opened in Internet Explorer';
  what.textContent = 'This address was opened in Internet Explorer:';
  retry.hidden = false;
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
  gone: () => 'This form was already handled, or navbridge restarted since it was sent; nothing more was sent:',
};

function showPostAnswer(answer) {
  const confirmBox = document.getElementById('confirm');
  confirmBox.hidden = true;
  retry.hidden = true;
  if (answer?.confirm) {
    document.body.dataset.state = 'confirm';
    title.textContent = 'Send this form to Internet Explorer?';
    what.textContent = `A page of another site (${answer.confirm.from ?? 'unknown'}) sent this form to a site that `
      + 'opens in Internet Explorer, which would send it with your sign-in to that site. Send it only if you meant to:';
    document.getElementById('url').textContent = `${answer.confirm.method} ${answer.confirm.url}`;
    status.textContent = 'Nothing has been sent yet.';
    confirmBox.hidden = false;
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

async function carryPost(token) {
  document.body.dataset.state = 'sending';
  title.textContent = 'Sending this form to Internet Explorer…';
  what.textContent = 'This form is addressed to a site that opens in Internet Explorer:';
  retry.hidden = true;
  showPostAnswer(await ext.runtime.sendMessage({ type: 'switching-post', token }));
  const answer = (send) => async () => {
    document.getElementById('confirm').hidden = true;
    showPostAnswer(await ext.runtime.sendMessage({ type: 'switching-post-answer', token, send }));
  };
  document.getElementById('send').addEventListener('click', answer(true));
  document.getElementById('decline').addEventListener('click', answer(false));
}

const held = params.get('held');
if (params.get('post')) {
  carryPost(params.get('post'));
} else if (held === 'post') {
  title.textContent = 'This form was not sent';
  what.textContent = 'This request is addressed to a site that opens in Internet Explorer. navbridge carries '
    + 'only GET and POST there, and did not send it here either, so the site received nothing:';
  retry.hidden = true;
  status.textContent = `Rule: ${params.get('rule') ?? ''}`;
} else if (held === 'starting') {
  title.textContent = 'This form was not sent';
  what.textContent = 'navbridge was starting and could not check the site list in time; nothing was sent. '
    + 'Go back and submit the form again:';
  retry.hidden = true;
} else if (params.get('checking')) {
  resume();
} else if (params.get('back') && history.length > 1) {
  // The tab had a page before: it goes back there.
  history.back();
}
retry.addEventListener('click', tryAgain);

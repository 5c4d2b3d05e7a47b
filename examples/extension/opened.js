// The page a tab shows after its navigation went to Internet Explorer (or,
// for a form, was held back), and the short "checking" stop a navigation
// makes when the background was asleep.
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

const held = params.get('held');
if (held === 'post') {
  title.textContent = 'This form was not sent';
  what.textContent = 'This form is addressed to a site that opens in Internet Explorer. navbridge does not '
    + 'yet carry a submitted form there, and did not send it here either, so the site received nothing:';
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

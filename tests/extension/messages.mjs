// The extension's messages outside a browser: msg(key, ...values) as
// i18n.getMessage gives them in one language, for modules that take a msg
// function (sitelist.js's describeDecision).
import fs from 'node:fs';

export function messagesIn(language) {
  const messages = JSON.parse(fs.readFileSync(new URL(`../../extension/_locales/${language}/messages.json`, import.meta.url), 'utf8'));
  return (key, ...values) => {
    const entry = messages[key];
    if (!entry) throw new Error(`no message "${key}" in ${language}`);
    const placeholders = Object.fromEntries(Object.entries(entry.placeholders ?? {})
      .map(([name, { content }]) => [name.toLowerCase(), content.replace(/\$(\d)/g, (_, n) => String(values[n - 1] ?? ''))]));
    return entry.message.replace(/\$(\w+)\$/g, (_, name) => placeholders[name.toLowerCase()]);
  };
}

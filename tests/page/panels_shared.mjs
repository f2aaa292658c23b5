// What the tests of the settings, result and notebook panels share: the
// stored settings and shortcuts, the notebook's cards, and the steps that
// open a panel and read it back.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { outputPath, samplePng } from './harness.mjs';

export const DEFAULTS = {
  menu: 'Control+Shift+Space',
  correct: 'Control+Alt+KeyX',
  english: 'Control+Alt+KeyC',
  improve: 'Control+Alt+KeyV',
};
export const STORED = { endpoint: 'http://127.0.0.1:11434', model: 'qwen3.5:9b', language: 'en', shortcuts: DEFAULTS };
export const SLOTS = ['menu', 'correct', 'english', 'improve'];

export const COMBINATIONS = [
  ['Control', 'Ctrl'],
  ['Alt', 'Alt'],
  ['Control+Alt', 'Ctrl + Alt'],
  ['Control+Shift', 'Ctrl + Shift'],
  ['Alt+Shift', 'Alt + Shift'],
  ['Control+Alt+Shift', 'Ctrl + Alt + Shift'],
  ['Super', 'Win'],
  ['Control+Super', 'Ctrl + Win'],
  ['Alt+Super', 'Alt + Win'],
  ['Control+Alt+Super', 'Ctrl + Alt + Win'],
  ['Shift+Super', 'Shift + Win'],
  ['Control+Shift+Super', 'Ctrl + Shift + Win'],
  ['Alt+Shift+Super', 'Alt + Shift + Win'],
  ['Control+Alt+Shift+Super', 'Ctrl + Alt + Shift + Win'],
];
export const KEYS = [
  ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'.split('').map((letter) => [`Key${letter}`, letter]),
  ...'0123456789'.split('').map((digit) => [`Digit${digit}`, digit]),
  ['Space', 'Space'],
  ['Tab', 'Tab'],
  ['Enter', 'Enter'],
  ...Array.from({ length: 12 }, (_, i) => [`F${i + 1}`, `F${i + 1}`]),
];

// A session on the menu, then the settings panel through the key 0, answered.
export async function settingsOpen(p, { stored = STORED, defaults = DEFAULTS, models = [stored.model], session = {} } = {}) {
  await p.ready();
  await p.openSession({ session_id: 1, ...session });
  if (!session.view) await p.page.keyboard.press('0');
  await answerOpening(p, { stored, defaults, models });
}

export async function answerOpening(p, { stored = STORED, defaults = DEFAULTS, models } = {}) {
  await p.answer('get_settings', stored);
  await p.answer('shortcut_defaults', defaults);
  if (models !== undefined) {
    await p.answer('list_models', models);
    await p.until(() => !document.getElementById('save').disabled);
  }
}

export function form(p) {
  return p.page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    const status = byId('settings-status');
    return {
      language: byId('language').value,
      endpoint: byId('endpoint').value,
      models: Array.from(byId('model').options).map((option) => option.value),
      model: byId('model').value,
      status: status.textContent,
      failure: status.classList.contains('failure'),
      busy: byId('save').disabled,
    };
  });
}

export function shortcuts(p) {
  return p.page.evaluate((slots) => {
    const result = {};
    for (const slot of slots) {
      const mods = document.getElementById(`shortcut-${slot}-mods`);
      const key = document.getElementById(`shortcut-${slot}-key`);
      result[slot] = {
        mods: mods.selectedIndex === -1 ? null : mods.value,
        key: key.value,
        keyDisabled: key.disabled,
      };
    }
    return result;
  }, SLOTS);
}

export async function save(p) {
  await p.page.locator('#save').click();
  return (await p.call('save_settings')).args.settings;
}

export const card = (entry) => ({ last_seen: 100, count: 1, mastered: false, ...entry });
const TIP_A = '« a » est le verbe avoir : on peut le remplacer par « avait ». « à » est une préposition.';
export const TIP_TRES = '« Très » s’écrit avec un accent grave et un s final, qui ne se prononce pas.';
const TIP_PUNCT = 'Observez le signe ajouté, retiré ou remplacé. La ponctuation aide à rendre la phrase plus claire.';
export const ENTRIES = [
  card({ id: 3, before: 'a', after: 'à', count: 2, topic: 'a / à', tip: TIP_A }),
  card({ id: 1, before: 'tres', after: 'très', topic: 'Orthographe', tip: TIP_TRES }),
  card({ id: 2, before: '', after: ',', mastered: true, topic: 'Ponctuation', tip: TIP_PUNCT }),
];
export const view = (fields = {}) => ({ enabled: true, corrections: 4, skipped: 0, entries: ENTRIES, error: null, ...fields });

// The notebook panel from the settings panel; `first` answers its opening (null: left unanswered).
export async function notebookOpen(p, first = view()) {
  await settingsOpen(p);
  await p.page.locator('#learning-open').click();
  assert.equal(await p.visible('#learning-panel'), true);
  if (first !== null) {
    await p.answer('get_learning', first);
    await p.until(() => document.getElementById('learning-panel').getAttribute('aria-busy') === 'false');
  }
}

export function notebook(p) {
  return p.page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    const status = byId('learning-status');
    return {
      enabled: byId('learning-enabled').checked,
      stats: byId('learning-stats').textContent,
      tabs: ['learning-review', 'learning-mastered'].map((id) => `${byId(id).textContent}|${byId(id).getAttribute('aria-pressed')}`),
      cards: Array.from(document.querySelectorAll('#learning-list .learning-card')).map((article) => [
        article.querySelector('.learning-card-heading strong').textContent,
        article.querySelector('.learning-card-heading small').textContent,
        article.querySelector('.learning-diff del').textContent,
        article.querySelector('.learning-diff span').textContent,
        article.querySelector('.learning-diff ins').textContent,
        article.querySelector('p').textContent,
        article.querySelector('button').textContent,
      ]),
      empty: document.querySelector('#learning-list .learning-empty')?.textContent ?? null,
      status: status.textContent,
      statusShown: getComputedStyle(status).display !== 'none',
      failure: status.classList.contains('failure'),
      confirm: !byId('learning-confirm').hidden,
      busy: byId('learning-panel').getAttribute('aria-busy'),
    };
  });
}

export async function keepScreenshot(p, name, selector) {
  const png = await p.page.screenshot({ omitBackground: true });
  const file = outputPath(name);
  writeFileSync(file, png);
  const box = await p.page.locator(selector).boundingBox();
  const inside = [Math.round(box.x + 30), Math.round(box.y + box.height - 12)];
  const shot = await samplePng(p.context.browser(), png, [inside, [5, 5]]);
  assert.ok(shot.samples[0][3] > 200, `${name}: the panel is drawn (${shot.samples[0]})`);
  assert.equal(shot.samples[1][3], 0, `${name}: transparent around it`);
  assert.ok(shot.covered > 0.05, `${name}: not blank`);
}

// The settings, result and notebook panels in Chromium, under the program's
// content security policy, with a stand-in for window.velko.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from './harness.mjs';
import {
  DEFAULTS,
  STORED,
  SLOTS,
  COMBINATIONS,
  KEYS,
  settingsOpen,
  answerOpening,
  form,
  shortcuts,
  save,
  card,
  TIP_TRES,
  ENTRIES,
  view,
  notebookOpen,
  notebook,
  keepScreenshot,
} from './panels_shared.mjs';

const { page } = pageSuite();

// --- Settings panel -----------------------------------------------------------------

describe('settings panel', () => {
  test('each opening loads the stored settings, the defaults and the model list (screenshot kept)', async () => {
    await page({}, async (p) => {
      await p.ready();
      await p.openSession({ session_id: 1 });
      await p.page.keyboard.press('0');
      assert.equal(await p.visible('#settings-panel'), true);
      assert.deepEqual(await p.bodyClasses(), ['panel-open', 'ready']);
      const loading = await form(p);
      assert.equal(loading.status, 'Loading settings…');
      assert.equal(loading.busy, true);
      assert.equal((await p.call('get_settings')).args, null);
      assert.equal((await p.call('shortcut_defaults')).args, null);
      await p.answer('get_settings', STORED);
      await p.answer('shortcut_defaults', DEFAULTS);
      const models = await p.call('list_models');
      assert.deepEqual(models.args, { settings: STORED }, 'the stored settings, not the form');
      const filled = await form(p);
      assert.deepEqual([filled.endpoint, filled.models, filled.model, filled.language], [STORED.endpoint, ['qwen3.5:9b'], 'qwen3.5:9b', 'en']);
      assert.equal(filled.busy, true, 'still busy while the models load');
      await p.resolve(models, ['llama3:8b', 'qwen3.5:9b', 'mistral']);
      await p.until(() => !document.getElementById('save').disabled);
      assert.deepEqual(await form(p), {
        language: 'en',
        endpoint: 'http://127.0.0.1:11434',
        models: ['llama3:8b', 'qwen3.5:9b', 'mistral'],
        model: 'qwen3.5:9b',
        status: '3 models available.',
        failure: false,
        busy: false,
      });
      await p.page.locator('#shortcut-editor summary').click();
      await keepScreenshot(p, 'settings-panel.png', '#settings-panel');

      // Another opening asks again; a stored model the server does not list gives way to the first.
      await p.page.keyboard.press('Escape');
      assert.deepEqual(await p.bodyClasses(), ['ready']);
      await p.page.keyboard.press('0');
      await answerOpening(p, { stored: { ...STORED, model: 'gone:1b' }, models: ['phi3'] });
      assert.deepEqual(await form(p), {
        language: 'en',
        endpoint: 'http://127.0.0.1:11434',
        models: ['phi3'],
        model: 'phi3',
        status: '1 model available.',
        failure: false,
        busy: false,
      });
      assert.equal((await save(p)).model, 'phi3', 'a save stores that first model');

      // No model at all: the stored one alone, in the failure style.
      await p.page.keyboard.press('Escape');
      await p.page.keyboard.press('0');
      await answerOpening(p, { models: [] });
      const none = await form(p);
      assert.deepEqual([none.models, none.status, none.failure], [['qwen3.5:9b'], 'No models installed in Ollama.', true]);

      // A stored French interface turns the whole page French.
      await p.page.keyboard.press('Escape');
      await p.page.keyboard.press('0');
      await answerOpening(p, { stored: { ...STORED, language: 'fr' }, models: ['qwen3.5:9b'] });
      assert.equal(await p.text('#settings-panel h2'), 'Réglages');
      assert.equal((await form(p)).status, '1 modèle disponible.');
      assert.equal((await form(p)).language, 'fr');
      assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'fr');
    });
  });

  test('start-up notices show, translated, once the models have come; a save clears them for the session', async () => {
    await page({}, async (p) => {
      const notices =
        'Réglages illisibles ou invalides. Vérifiez les valeurs avant d’enregistrer.\nRaccourci Ctrl + Alt + X indisponible : HotKey already registered';
      await settingsOpen(p, { session: { view: 'settings', characters: 0, error: notices } });
      const shown = await form(p);
      assert.equal(
        shown.status,
        'Settings are unreadable or invalid. Check the values before saving.\nShortcut Ctrl + Alt + X unavailable: HotKey already registered',
      );
      assert.equal(shown.failure, true);
      assert.equal((await p.page.locator('#settings-status').boundingBox()).height > 30, true, 'two lines');

      await save(p);
      await p.answer('save_settings', null);
      await p.until(() => document.getElementById('settings-status').textContent.startsWith('Saved'));
      await p.page.locator('#settings-back').click();
      await p.page.locator('#settings-toggle').click();
      await answerOpening(p, { models: ['qwen3.5:9b'] });
      assert.deepEqual([(await form(p)).status, (await form(p)).failure], ['1 model available.', false]);
    });
  });

  test('a refused opening shows the session error and the refusal, and frees the form', async () => {
    await page({}, async (p) => {
      await p.ready();
      await p.openSession({ session_id: 1, view: 'settings', characters: 0, error: 'Adresse Ollama invalide.' });
      await p.answer('shortcut_defaults', DEFAULTS);
      await p.refuse('get_settings', 'settings lock poisoned');
      await p.until(() => !document.getElementById('save').disabled);
      const failed = await form(p);
      assert.deepEqual([failed.status, failed.failure], ['Invalid Ollama address.\nsettings lock poisoned', true]);
      assert.deepEqual(await p.calls('list_models'), []);

      // The model list refused during an opening: the stored model stays the only choice.
      await p.page.keyboard.press('Escape');
      await p.page.keyboard.press('0');
      await answerOpening(p);
      await p.refuse('list_models', 'Ollama ne répond pas. Lancez Ollama, puis réessayez.');
      await p.until(() => !document.getElementById('save').disabled);
      const refused = await form(p);
      assert.deepEqual([refused.status, refused.failure, refused.models], [
        'Invalid Ollama address.\nOllama is not responding. Start Ollama, then try again.',
        true,
        ['qwen3.5:9b'],
      ]);
    });
  });

  test('a slow model list is dropped when the panel was left or a newer request started', async () => {
    await page({}, async (p) => {
      await p.ready();
      await p.openSession({ session_id: 1 });
      await p.page.keyboard.press('0');
      await answerOpening(p);
      const first = await p.call('list_models');
      await p.page.keyboard.press('Escape');
      await p.resolve(first, ['late-model']);
      await p.settle();
      const left = await form(p);
      assert.deepEqual([left.models, left.status, left.busy], [['qwen3.5:9b'], 'Loading settings…', true], 'nothing changed');

      // Opening again, twice: only the newest opening's reply counts.
      await p.page.keyboard.press('0');
      await answerOpening(p);
      const second = await p.call('list_models');
      await p.page.locator('#settings-back').click();
      await p.page.keyboard.press('0');
      await answerOpening(p);
      const third = await p.call('list_models', 2);
      await p.resolve(third, ['new-model']);
      await p.until(() => !document.getElementById('save').disabled);
      await p.resolve(second, ['old-model', 'older-model']);
      await p.settle();
      const latest = await form(p);
      assert.deepEqual([latest.models, latest.status], [['new-model'], '1 model available.']);

      // A refresh asks for the address as typed, leaves the stored settings alone, and its refusal shows alone.
      await p.page.locator('#endpoint').fill('  http://[::1]:11434 ');
      await p.page.locator('#refresh').click();
      const refresh = await p.call('list_models');
      assert.equal(JSON.stringify(refresh.args), JSON.stringify({
        settings: { endpoint: 'http://[::1]:11434', model: 'new-model', language: 'en', shortcuts: DEFAULTS },
      }));
      assert.deepEqual([(await form(p)).status, (await form(p)).busy], ['Connecting to Ollama…', true]);
      await p.reject(refresh, 'Connexion à Ollama impossible. Vérifiez qu’il est lancé.');
      await p.until(() => !document.getElementById('save').disabled);
      const refused = await form(p);
      assert.deepEqual([refused.status, refused.failure, refused.models], [
        'Cannot connect to Ollama. Check that it is running.',
        true,
        ['new-model'],
      ]);
      await p.page.keyboard.press('Escape');
      await p.page.keyboard.press('0');
      await answerOpening(p, { models: ['qwen3.5:9b'] });
      assert.equal((await form(p)).endpoint, 'http://127.0.0.1:11434', 'the stored address comes back');

      // A save answered after the panel was left changes nothing.
      await save(p);
      await p.page.keyboard.press('Escape');
      await p.answer('save_settings', null);
      await p.settle();
      assert.equal((await form(p)).status, 'Saving…');
    });
  });

  test('a save sends the form as a Settings and shows "Saved · {model}" in the new language', async () => {
    await page({}, async (p) => {
      await settingsOpen(p, { models: ['qwen3.5:9b', 'llama3:8b'] });
      await p.page.locator('#endpoint').fill('  http://localhost:11434  ');
      await p.page.locator('#model').selectOption('llama3:8b');
      await p.page.locator('#language').selectOption('fr');
      assert.equal(await p.text('#settings-panel h2'), 'Settings', 'nothing changes before Save');
      await p.page.locator('#shortcut-editor summary').click();
      await p.page.locator('#shortcut-correct-mods').selectOption('');
      assert.equal(await p.page.isDisabled('#shortcut-correct-key'), true, 'a disabled slot has no key');
      await p.page.locator('#save').click();
      const call = await p.call('save_settings');
      assert.equal(
        JSON.stringify(call.args),
        JSON.stringify({
          settings: {
            endpoint: 'http://localhost:11434',
            model: 'llama3:8b',
            language: 'fr',
            shortcuts: { menu: 'Control+Shift+Space', correct: '', english: 'Control+Alt+KeyC', improve: 'Control+Alt+KeyV' },
          },
        }),
      );
      const saving = await form(p);
      assert.deepEqual([saving.status, saving.busy], ['Saving…', true]);
      assert.equal(await p.page.isDisabled('#shortcut-menu-mods'), true);
      await p.resolve(call, null);
      await p.until(() => !document.getElementById('save').disabled);
      const saved = await form(p);
      assert.deepEqual([saved.status, saved.failure], ['Enregistré · llama3:8b', false]);
      assert.equal(await p.text('#settings-panel h2'), 'Réglages');
      assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'fr');
      const labels = await p.page.evaluate(() => ({
        mods: document.getElementById('shortcut-menu-mods').selectedOptions[0].textContent,
        key: document.getElementById('shortcut-menu-key').selectedOptions[0].textContent,
        disabled: document.getElementById('shortcut-correct-mods').selectedOptions[0].textContent,
        name: document.getElementById('shortcut-menu-mods').getAttribute('aria-label'),
      }));
      assert.deepEqual(labels, { mods: 'Ctrl + Maj', key: 'Espace', disabled: 'Désactivé', name: 'Ouvrir Mibo · Modificateurs' });

      // Enter in the address field saves too; an empty address is refused by the form itself.
      await p.page.locator('#endpoint').press('Enter');
      await p.answer('save_settings', null);
      await p.until(() => !document.getElementById('save').disabled);
      await p.page.locator('#endpoint').fill('');
      await p.page.locator('#save').click();
      await p.page.locator('#endpoint').fill('not a url');
      await p.page.locator('#endpoint').press('Enter');
      await p.settle();
      assert.equal((await p.calls('save_settings')).length, 2);
    });
  });

  test('a refused save shows each of its lines, translated, and keeps the form and the language', async () => {
    await page({}, async (p) => {
      await settingsOpen(p);
      await p.page.locator('#language').selectOption('fr');
      await p.page.locator('#endpoint').fill('http://127.0.0.1:9999');
      await save(p);
      await p.refuse(
        'save_settings',
        'Impossible d’enregistrer les réglages : Permission denied\nRestauration incomplète des raccourcis. Ouvrez les réglages depuis l’icône et réessayez.',
      );
      await p.until(() => !document.getElementById('save').disabled);
      const refused = await form(p);
      assert.equal(
        refused.status,
        'Cannot save settings: Permission denied\nSome shortcuts could not be restored. Open Settings from the tray icon and try again.',
      );
      assert.equal(refused.failure, true);
      assert.deepEqual([refused.endpoint, refused.language], ['http://127.0.0.1:9999', 'fr'], 'the form keeps what was entered');
      assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'en', 'the language is unchanged');
      assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('settings-status')).color), 'rgb(255, 184, 214)');
    });
  });

  test('the shortcut editor offers the 14 combinations and 51 keys in order', async () => {
    await page({}, async (p) => {
      await settingsOpen(p);
      const options = await p.page.evaluate((slots) => {
        const read = (id) => Array.from(document.getElementById(id).options).map((option) => [option.value, option.textContent]);
        return Object.fromEntries(slots.map((slot) => [slot, { mods: read(`shortcut-${slot}-mods`), keys: read(`shortcut-${slot}-key`) }]));
      }, SLOTS);
      for (const slot of SLOTS) {
        const expected = slot === 'menu' ? COMBINATIONS : [['', 'Disabled'], ...COMBINATIONS];
        assert.deepEqual(options[slot].mods, expected, `${slot} modifiers`);
        assert.deepEqual(options[slot].keys, KEYS, `${slot} keys`);
      }
      assert.equal(KEYS.length, 51);
      assert.deepEqual(
        await p.page.evaluate(() => ['shortcut-menu-mods', 'shortcut-english-key'].map((id) => document.getElementById(id).getAttribute('aria-label'))),
        ['Open Mibo · Modifiers', 'English · Key'],
      );
    });
  });

  const editorCases = [
    {
      name: 'lower case words, a key outside the list, an empty slot and Shift alone',
      stored: { menu: 'ctrl+shift+x', correct: 'Control+Alt+F13', english: '', improve: 'Shift+KeyA' },
      shown: {
        menu: { mods: 'Control+Shift', key: 'KeyX', keyDisabled: false },
        correct: { mods: 'Control+Alt', key: 'F13', keyDisabled: false },
        english: { mods: '', key: 'Space', keyDisabled: true },
        improve: { mods: null, key: 'KeyA', keyDisabled: true },
      },
      read: { menu: 'Control+Shift+KeyX', correct: 'Control+Alt+F13', english: '', improve: '' },
    },
    {
      name: 'unknown words, every modifier in any order, synonyms and a repeated word',
      stored: { menu: 'Hyper+KeyM', correct: 'Super+Alt+Control+Shift+Digit5', english: 'cmd+option+k', improve: 'Control+Control+Enter' },
      shown: {
        menu: { mods: null, key: 'KeyM', keyDisabled: true },
        correct: { mods: 'Control+Alt+Shift+Super', key: 'Digit5', keyDisabled: false },
        english: { mods: 'Alt+Super', key: 'KeyK', keyDisabled: false },
        improve: { mods: 'Control', key: 'Enter', keyDisabled: false },
      },
      read: { menu: '', correct: 'Control+Alt+Shift+Super+Digit5', english: 'Alt+Super+KeyK', improve: 'Control+Enter' },
    },
    {
      name: 'the defaults, a text ending with "+", meta and option',
      stored: { menu: 'Control+Shift+Space', correct: 'Control+', english: 'alt+F12', improve: 'Meta+Tab' },
      shown: {
        menu: { mods: 'Control+Shift', key: 'Space', keyDisabled: false },
        correct: { mods: 'Control', key: 'Space', keyDisabled: false },
        english: { mods: 'Alt', key: 'F12', keyDisabled: false },
        improve: { mods: 'Super', key: 'Tab', keyDisabled: false },
      },
      read: { menu: 'Control+Shift+Space', correct: 'Control+Space', english: 'Alt+F12', improve: 'Super+Tab' },
    },
    {
      name: 'stored settings without shortcuts take the defaults',
      stored: undefined,
      shown: {
        menu: { mods: 'Control+Shift', key: 'Space', keyDisabled: false },
        correct: { mods: 'Control+Alt', key: 'KeyX', keyDisabled: false },
        english: { mods: 'Control+Alt', key: 'KeyC', keyDisabled: false },
        improve: { mods: 'Control+Alt', key: 'KeyV', keyDisabled: false },
      },
      read: DEFAULTS,
    },
  ];
  for (const item of editorCases) {
    test(`the shortcut editor: ${item.name}`, async () => {
      await page({}, async (p) => {
        const stored = { endpoint: STORED.endpoint, model: STORED.model, language: 'en' };
        if (item.stored) stored.shortcuts = item.stored;
        await settingsOpen(p, { stored });
        assert.deepEqual(await shortcuts(p), item.shown);
        assert.deepEqual((await save(p)).shortcuts, item.read);
      });
    });
  }

  test('choosing a combination enables the key; the reset restores the defaults without saving', async () => {
    await page({}, async (p) => {
      const stored = { ...STORED, shortcuts: { menu: 'Alt+KeyM', correct: '', english: '', improve: 'Control+F1' } };
      await settingsOpen(p, { stored });
      await p.page.locator('#shortcut-editor summary').click();
      await p.page.locator('#shortcut-english-mods').selectOption('Control+Alt');
      assert.equal(await p.page.isDisabled('#shortcut-english-key'), false);
      await p.page.locator('#shortcut-english-key').selectOption('KeyE');
      await p.page.locator('#shortcut-improve-mods').selectOption('');
      assert.equal(await p.page.isDisabled('#shortcut-improve-key'), true);
      assert.deepEqual((await save(p)).shortcuts, { menu: 'Alt+KeyM', correct: '', english: 'Control+Alt+KeyE', improve: '' });
      await p.answer('save_settings', null);
      await p.until(() => !document.getElementById('save').disabled);

      await p.page.locator('#shortcuts-reset').click();
      assert.deepEqual(await shortcuts(p), {
        menu: { mods: 'Control+Shift', key: 'Space', keyDisabled: false },
        correct: { mods: 'Control+Alt', key: 'KeyX', keyDisabled: false },
        english: { mods: 'Control+Alt', key: 'KeyC', keyDisabled: false },
        improve: { mods: 'Control+Alt', key: 'KeyV', keyDisabled: false },
      });
      assert.equal((await p.calls('save_settings')).length, 1, 'the reset saves nothing');
      assert.deepEqual((await save(p)).shortcuts, DEFAULTS);
    });
  });

  test('digits go into the fields; Escape returns to the menu', async () => {
    await page({}, async (p) => {
      await settingsOpen(p);
      await p.page.locator('#endpoint').fill('');
      await p.page.locator('#endpoint').type('http://127.0.0.1:11434');
      assert.equal((await form(p)).endpoint, 'http://127.0.0.1:11434');
      assert.deepEqual(await p.calls('moxal_action'), []);
      await p.page.keyboard.press('Escape');
      assert.deepEqual(await p.bodyClasses(), ['ready']);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'origin');
    });
  });
});

// --- Result panel -------------------------------------------------------------------

describe('result panel', () => {
  test('a result kept off the clipboard: why, the text, and copy with the session id (screenshot kept)', async () => {
    await page({}, async (p) => {
      await p.ready();
      await p.openSession({
        session_id: 7,
        view: 'result',
        result: 'Bonjour, voici le texte corrigé.\nDeuxième ligne.',
        error: 'Votre nouvelle copie est conservée. Utilisez Copier le résultat pour récupérer le texte généré.',
      });
      assert.equal(await p.visible('#result-panel'), true);
      assert.equal(await p.text('#result-status'), 'Your newer clipboard content was preserved. Use Copy result to retrieve the generated text.');
      assert.equal(await p.page.inputValue('#result-text'), 'Bonjour, voici le texte corrigé.\nDeuxième ligne.');
      assert.equal(await p.page.getAttribute('#result-text', 'readonly'), '');
      assert.equal(await p.visible('#result-text'), true);
      assert.equal(await p.page.isDisabled('#result-copy'), false);
      await keepScreenshot(p, 'result-panel.png', '#result-panel');

      await p.page.locator('#result-copy').click();
      const copy = await p.call('copy_result');
      assert.deepEqual(copy.args, { sessionId: 7 });
      await p.resolve(copy, null);
      await p.until(() => document.getElementById('result-status').textContent.startsWith('Result copied'));
      assert.equal(await p.text('#result-status'), 'Result copied. Paste with Ctrl+V.');
      assert.deepEqual(await p.bodyClasses(), ['panel-open', 'ready'], 'the window stays open');

      await p.page.locator('#result-copy').click();
      await p.refuse('copy_result', 'Presse-papiers occupé. Réessayez.');
      await p.until(() => document.getElementById('result-status').textContent === 'Clipboard busy. Try again.');
      assert.equal(await p.page.evaluate(() => document.getElementById('result-status').classList.contains('failure')), false);
      assert.equal(await p.page.inputValue('#result-text'), 'Bonjour, voici le texte corrigé.\nDeuxième ligne.');

      // Only 0 and Escape act here; back on the menu another action runs on the same text.
      await p.page.keyboard.press('1');
      assert.deepEqual(await p.calls('moxal_action'), []);
      await p.page.locator('#result-back').click();
      assert.deepEqual(await p.bodyClasses(), ['ready']);
      await p.page.keyboard.press('2');
      assert.deepEqual((await p.call('moxal_action')).args, { sessionId: 7, action: 'improve' });
    });
  });

  test('a failed run, a plain result, and the way to the settings', async () => {
    await page({}, async (p) => {
      await p.ready();
      await p.openSession({ session_id: 3, view: 'result', result: '', error: 'Le modèle a renvoyé une réponse vide.' });
      assert.equal(await p.text('#result-status'), 'The model returned an empty response.');
      assert.equal(await p.visible('#result-text'), false);
      assert.equal(await p.page.isDisabled('#result-copy'), true);

      await p.openSession({ session_id: 4, view: 'result', result: 'Hello.' });
      assert.equal(await p.text('#result-status'), 'Result available.');
      assert.equal(await p.visible('#result-text'), true);
      await p.page.locator('#result-settings').click();
      assert.equal(await p.visible('#settings-panel'), true);
      await p.call('get_settings');

      await p.openSession({ session_id: 5, view: 'result', result: 'Hello again.' });
      await p.page.keyboard.press('0');
      assert.equal(await p.visible('#settings-panel'), true);
      await p.page.keyboard.press('Escape');
      assert.deepEqual(await p.bodyClasses(), ['ready']);
    });
  });

  test('a copy answered after another session came says nothing about the new one', async () => {
    await page({}, async (p) => {
      await p.ready();
      await p.openSession({ session_id: 8, view: 'result', result: 'One.' });
      await p.page.locator('#result-copy').click();
      const copy = await p.call('copy_result');
      await p.openSession({ session_id: 9, view: 'result', result: 'Two.' });
      await p.resolve(copy, null);
      await p.settle();
      assert.equal(await p.text('#result-status'), 'Result available.');
    });
  });
});

// --- Notebook panel -----------------------------------------------------------------

describe('notebook panel', () => {
  test('the cards, the tabs and marking a card learned (screenshot kept)', async () => {
    await page({}, async (p) => {
      await notebookOpen(p, null);
      const loading = await notebook(p);
      assert.deepEqual([loading.status, loading.busy, loading.cards, loading.stats], ['Opening notebook…', 'true', [], '']);
      assert.equal(await p.page.isDisabled('#learning-refresh'), true);
      assert.equal(await p.page.isDisabled('#learning-back'), false, 'the way back stays open');
      await p.answer('get_learning', view());
      await p.until(() => document.getElementById('learning-panel').getAttribute('aria-busy') === 'false');
      const shown = await notebook(p);
      assert.equal(shown.enabled, true);
      assert.equal(shown.stats, '4 corrections observed · 2 to review · 1 learned');
      assert.deepEqual(shown.tabs, ['To review (2)|true', 'Learned (1)|false']);
      assert.deepEqual(shown.cards, [
        ['a / à', '2 observations', 'a', '→', 'à', 'French “a” is the verb avoir: it can be replaced with “avait”. “à” is a preposition.', '✓ Learned'],
        ['Spelling', '1 observation', 'tres', '→', 'très', 'French “très” takes a grave accent and a final silent s.', '✓ Learned'],
      ]);
      assert.deepEqual([shown.status, shown.statusShown, shown.empty], ['', false, null]);
      await keepScreenshot(p, 'notebook-panel.png', '#learning-panel');

      await p.page.locator('#learning-mastered').click();
      const learned = await notebook(p);
      assert.deepEqual(learned.tabs, ['To review (2)|false', 'Learned (1)|true']);
      assert.deepEqual(learned.cards, [
        ['Punctuation', '1 observation', '(added)', '→', ',', 'Notice the punctuation mark that was added, removed or replaced. Punctuation helps clarify the sentence.', 'Review again'],
      ]);
      assert.equal((await p.calls()).filter((call) => call.name.includes('learn')).length, 1, 'a tab sends no command');

      await p.page.locator('#learning-review').click();
      await p.page.locator('.learning-card button').first().click();
      const mark = await p.call('mark_learned');
      assert.deepEqual(mark.args, { id: 3, mastered: true });
      const updating = await notebook(p);
      assert.deepEqual([updating.status, updating.busy], ['Updating…', 'true']);
      assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('.learning-card button')).pointerEvents), 'none');
      await p.resolve(mark, view({ entries: [{ ...ENTRIES[0], mastered: true }, ENTRIES[1], ENTRIES[2]] }));
      await p.until(() => document.getElementById('learning-panel').getAttribute('aria-busy') === 'false');
      const moved = await notebook(p);
      assert.deepEqual(moved.tabs, ['To review (1)|true', 'Learned (2)|false'], 'the tab stays the review tab');
      assert.deepEqual(moved.cards.map((entry) => entry[0]), ['Spelling']);
      assert.equal(moved.stats, '4 corrections observed · 1 to review · 2 learned');
      await p.page.locator('#learning-mastered').click();
      await p.page.locator('.learning-card button').first().click();
      assert.deepEqual((await p.call('mark_learned')).args, { id: 3, mastered: false });
    });
  });

  test('switching collection, with a refusal that flips the switch back', async () => {
    await page({}, async (p) => {
      await notebookOpen(p);
      await p.page.locator('#learning-enabled').click();
      const off = await p.call('set_learning_enabled');
      assert.deepEqual(off.args, { enabled: false });
      await p.resolve(off, view({ enabled: false }));
      await p.until(() => document.getElementById('learning-status').textContent !== 'Updating…');
      const paused = await notebook(p);
      assert.deepEqual([paused.enabled, paused.status, paused.failure], [false, 'Collection paused. Your cards remain available.', false]);

      await p.page.locator('#learning-enabled').click();
      const on = await p.call('set_learning_enabled');
      assert.deepEqual(on.args, { enabled: true });
      await p.reject(on, 'Carnet illisible : collecte suspendue. Le fichier est conservé. Effacez le carnet pour repartir de zéro.');
      await p.until(() => document.getElementById('learning-panel').getAttribute('aria-busy') === 'false');
      const refused = await notebook(p);
      assert.equal(refused.enabled, false, 'the switch flips back');
      assert.equal(refused.status, 'Unreadable notebook: collection paused. The file was preserved. Clear the notebook to start again.');
      assert.equal(refused.failure, true);
      assert.equal(refused.cards.length, 2, 'the cards stay');
    });
  });

  test('a refused switch flips back also when no notebook could be read', async () => {
    await page({}, async (p) => {
      await notebookOpen(p, null);
      await p.refuse('get_learning', 'Dossier du carnet introuvable.');
      await p.until(() => document.getElementById('learning-panel').getAttribute('aria-busy') === 'false');
      const failed = await notebook(p);
      assert.deepEqual([failed.status, failed.failure, failed.cards, failed.stats], ['Notebook folder not found.', true, [], '']);
      const before = failed.enabled;
      await p.page.locator('#learning-enabled').click();
      const call = await p.call('set_learning_enabled');
      assert.deepEqual(call.args, { enabled: !before });
      await p.reject(call, 'Dossier du carnet introuvable.');
      await p.until(() => document.getElementById('learning-panel').getAttribute('aria-busy') === 'false');
      assert.equal((await notebook(p)).enabled, before);
    });
  });

  test('clearing asks for a confirmation; Escape hides it, then returns to the settings', async () => {
    await page({}, async (p) => {
      await notebookOpen(p);
      await p.page.locator('#learning-clear').click();
      assert.equal((await notebook(p)).confirm, true);
      await p.page.keyboard.press('Escape');
      assert.equal((await notebook(p)).confirm, false);
      assert.equal(await p.visible('#learning-panel'), true, 'the first Escape only hides the question');
      await p.page.locator('#learning-clear').click();
      await p.page.locator('#learning-clear-cancel').click();
      assert.equal((await notebook(p)).confirm, false);
      assert.deepEqual(await p.calls('clear_learning'), []);

      await p.page.locator('#learning-clear').click();
      await p.page.locator('#learning-clear-confirm').click();
      await p.refuse('clear_learning', 'Impossible d’enregistrer le carnet : No space left on device');
      await p.until(() => document.getElementById('learning-panel').getAttribute('aria-busy') === 'false');
      const refused = await notebook(p);
      assert.deepEqual([refused.status, refused.failure, refused.confirm], ['Cannot save notebook: No space left on device', true, true]);

      await p.page.locator('#learning-clear-confirm').click();
      await p.answer('clear_learning', { enabled: false, corrections: 0, skipped: 0, entries: [], error: null });
      await p.until(() => document.getElementById('learning-panel').getAttribute('aria-busy') === 'false');
      const cleared = await notebook(p);
      assert.equal(cleared.confirm, false);
      assert.equal(cleared.stats, '0 corrections observed · 0 to review · 0 learned');
      assert.deepEqual(cleared.tabs, ['To review (0)|true', 'Learned (0)|false']);
      assert.equal(
        cleared.empty,
        'Your notebook starts here. Use “Correct” on your next texts: small changes will appear here after the result is copied.',
      );
      assert.equal(cleared.status, 'Collection paused. Your cards remain available.');
      await p.page.locator('#learning-mastered').click();
      assert.equal((await notebook(p)).empty, 'Cards you have learned will appear here.');

      await p.page.keyboard.press('Escape');
      assert.equal(await p.visible('#settings-panel'), true);
      assert.equal((await p.calls('get_settings')).length, 2, 'the settings load afresh');
    });
  });

  const statusCases = [
    { name: 'every card learned', view: view({ entries: [{ ...ENTRIES[2] }] }), empty: 'All reviewed for now. Well done!', status: ['', false] },
    { name: 'one correction', view: view({ corrections: 1, entries: [ENTRIES[0]] }), stats: '1 correction observed · 1 to review · 0 learned', status: ['', false] },
    { name: 'long texts skipped', view: view({ enabled: false, skipped: 3 }), status: ['3 long text(s) not compared, to keep the notebook light.', false] },
    {
      name: 'an error above every other status',
      view: view({ enabled: false, skipped: 3, error: 'Impossible d’enregistrer le carnet : Access is denied.' }),
      status: ['Cannot save notebook: Access is denied.', true],
    },
  ];
  for (const item of statusCases) {
    test(`the notebook with ${item.name}`, async () => {
      await page({}, async (p) => {
        await notebookOpen(p, item.view);
        const shown = await notebook(p);
        assert.deepEqual([shown.status, shown.failure], item.status);
        assert.equal(shown.statusShown, item.status[0] !== '');
        if (item.empty) assert.equal(shown.empty, item.empty);
        if (item.stats) assert.equal(shown.stats, item.stats);
      });
    });
  }

  test('the cards are drawn again in French, on the same tab, and card text stays text', async () => {
    await page({}, async (p) => {
      const hostile = card({ id: 9, before: '<img src=x onerror="window.hit=1">', after: '<b>gras</b>', topic: 'Passage à revoir', tip: 'Comparez les deux formes dans votre contexte : le modèle peut aussi reformuler. Cette fiche ne constitue pas une règle de grammaire.' });
      await notebookOpen(p, view({ entries: [...ENTRIES, hostile] }));
      await p.page.locator('#learning-review').click();
      await p.emit('language-changed', 'fr');
      const french = await notebook(p);
      assert.equal(french.stats, '4 corrections observées · 3 à revoir · 1 acquis');
      assert.deepEqual(french.tabs, ['À revoir (3)|true', 'Acquis (1)|false']);
      assert.deepEqual(french.cards[1], ['Orthographe', '1 observation', 'tres', '→', 'très', TIP_TRES, '✓ Acquis']);
      assert.deepEqual(french.cards[2].slice(0, 5), ['Passage à revoir', '1 observation', '<img src=x onerror="window.hit=1">', '→', '<b>gras</b>']);
      assert.equal(await p.page.locator('#learning-list img, #learning-list b').count(), 0, 'no markup from a card');
      assert.equal(await p.page.evaluate(() => window.hit), undefined);
      await p.page.locator('#learning-mastered').click();
      assert.deepEqual((await notebook(p)).cards[0].slice(0, 3), ['Ponctuation', '1 observation', '(ajout)']);
      await p.emit('language-changed', 'en');
      const english = await notebook(p);
      assert.deepEqual(english.tabs, ['To review (3)|false', 'Learned (1)|true'], 'the tab is kept');
      assert.deepEqual(english.cards[0].slice(0, 3), ['Punctuation', '1 observation', '(added)']);
    });
  });

  test('an answer after the panel was left is dropped; the next opening loads afresh', async () => {
    await page({}, async (p) => {
      await notebookOpen(p);
      await p.page.locator('#learning-refresh').click();
      const slow = await p.call('get_learning');
      await p.page.locator('#learning-back').click();
      assert.equal(await p.visible('#settings-panel'), true);
      await p.resolve(slow, view({ entries: [] }));
      await p.settle();
      await p.page.locator('#learning-open').click();
      assert.deepEqual((await notebook(p)).cards, [], 'a new opening starts empty');
      await p.answer('get_learning', view());
      await p.until(() => document.getElementById('learning-panel').getAttribute('aria-busy') === 'false');
      const fresh = await notebook(p);
      assert.equal(fresh.cards.length, 2);
      assert.deepEqual(fresh.tabs, ['To review (2)|true', 'Learned (1)|false']);
      assert.equal(await p.page.isDisabled('#learning-refresh'), false);
    });
  });
});

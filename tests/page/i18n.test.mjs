// The page's texts (ui/i18n.js) run in node: the text lookup, the English
// rendering of the program's French messages, and the tables against the
// page's markup, its main script and the program's own sources.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { loadScripts, repoRoot, uiDir } from './harness.mjs';

const { VelkoI18n } = loadScripts('i18n.js');
const { text, message, strings, messages } = VelkoI18n;

// Every key the page uses, by where it is shown.
const KEYS = {
  radial: [
    'radial', 'open_settings', 'settings', 'mascot', 'correct', 'spelling', 'improve', 'clarity', 'translate',
    'choose_language', 'prompt', 'instructions', 'english', 'preserve', 'french', 'natural', 'english_improve',
    'translate_improve', 'back_main', 'help', 'translation_help', 'working',
  ],
  settings: [
    'settings_title', 'local_model', 'back_menu_label', 'language', 'language_note', 'endpoint', 'model',
    'model_label', 'refresh', 'shortcuts', 'shortcuts_help', 'shortcut_menu', 'shortcuts_reset',
    'shortcuts_conflicts', 'shortcut_shift', 'shortcut_space', 'shortcut_enter', 'shortcut_disabled',
    'shortcut_modifiers', 'shortcut_key', 'back_menu', 'save', 'learning_open', 'learning_intro', 'settings_note',
    'loading_settings', 'connecting', 'saving', 'saved', 'models_one', 'models_many', 'no_models',
  ],
  notebook: [
    'learning_label', 'notebook', 'notebook_intro', 'back_settings', 'remember', 'remember_note', 'stats_one',
    'stats_many', 'cards_label', 'review', 'mastered', 'review_count', 'mastered_count', 'learning_note',
    'storage_note', 'clear', 'clear_question', 'keep', 'clear_all', 'observations_one', 'observations_many',
    'addition', 'removal', 'mark_mastered', 'unmark_mastered', 'empty_mastered', 'all_reviewed', 'empty', 'skipped',
    'paused', 'loading_notebook', 'updating',
  ],
  result: ['result_label', 'result_intro', 'generated', 'copy', 'result_ready', 'copied'],
};

// Texts that are fixed word for word: key, English, French.
const FIXED = [
  ['help', '1–4 actions · 0 settings · Esc to close', '1–4 actions · 0 réglages · Échap pour fermer'],
  ['translation_help', '1 English · 2 French · 3 Polished English · Esc back', '1 Anglais · 2 Français · 3 Anglais amélioré · Échap retour'],
  ['working', 'Working… · Esc to cancel', 'En cours… · Échap pour annuler'],
  ['language_note', 'Choose a language, then Save. Text actions keep their own language.', 'Choisissez une langue, puis Enregistrer. Les actions gardent leur propre langue.'],
  ['settings_note', 'Esc to return to the menu · Loading models sends no text.', 'Échap pour revenir au menu · Aucun texte envoyé pour charger les modèles.'],
  ['shortcut_shift', 'Shift', 'Maj'],
  ['shortcut_space', 'Space', 'Espace'],
  ['shortcut_enter', 'Enter', 'Entrée'],
  ['shortcut_disabled', 'Disabled', 'Désactivé'],
  ['shortcut_modifiers', 'Modifiers', 'Modificateurs'],
  ['shortcut_key', 'Key', 'Touche'],
  ['shortcut_menu', 'Open Mibo', 'Ouvrir Mibo'],
  ['loading_settings', 'Loading settings…', 'Chargement des réglages…'],
  ['connecting', 'Connecting to Ollama…', 'Connexion à Ollama…'],
  ['saving', 'Saving…', 'Enregistrement…'],
  ['saved', 'Saved · {model}', 'Enregistré · {model}'],
  ['models_one', '{count} model available.', '{count} modèle disponible.'],
  ['models_many', '{count} models available.', '{count} modèles disponibles.'],
  ['no_models', 'No models installed in Ollama.', 'Aucun modèle installé dans Ollama.'],
  ['result_ready', 'Result available.', 'Résultat disponible.'],
  ['copied', 'Result copied. Paste with Ctrl+V.', 'Résultat copié. Collez avec Ctrl+V.'],
  ['remember_note', 'Only “Correct”, after copying the result.', 'Uniquement « Corriger », après la copie du résultat.'],
  ['storage_note', 'Short excerpts stored on this computer · Up to 200 cards · No extra LLM calls.', 'Extraits courts stockés sur cet ordinateur · 200 fiches maximum · Aucun appel LLM supplémentaire.'],
  ['stats_one', '{count} correction observed · {todo} to review · {acquired} learned', '{count} correction observée · {todo} à revoir · {acquired} acquis'],
  ['stats_many', '{count} corrections observed · {todo} to review · {acquired} learned', '{count} corrections observées · {todo} à revoir · {acquired} acquis'],
  ['review_count', 'To review ({count})', 'À revoir ({count})'],
  ['mastered_count', 'Learned ({count})', 'Acquis ({count})'],
  ['observations_one', '{count} observation', '{count} observation'],
  ['observations_many', '{count} observations', '{count} observations'],
  ['addition', '(added)', '(ajout)'],
  ['removal', '(removed)', '(retrait)'],
  ['mark_mastered', '✓ Learned', '✓ Acquis'],
  ['unmark_mastered', 'Review again', 'Remettre à revoir'],
  ['empty_mastered', 'Cards you have learned will appear here.', 'Vos fiches acquises apparaîtront ici.'],
  ['all_reviewed', 'All reviewed for now. Well done!', 'Tout est revu pour le moment. Bravo !'],
  ['empty', 'Your notebook starts here. Use “Correct” on your next texts: small changes will appear here after the result is copied.', 'Votre carnet commence ici. Utilisez « Corriger » sur vos prochains textes : les petits changements apparaîtront ici après la copie du résultat.'],
  ['paused', 'Collection paused. Your cards remain available.', 'Collecte en pause. Vos fiches restent consultables.'],
  ['loading_notebook', 'Opening notebook…', 'Ouverture du carnet…'],
  ['updating', 'Updating…', 'Mise à jour…'],
];

// Messages whose English is fixed word for word.
const FIXED_MESSAGES = [
  ['Sélectionnez du texte dans votre application, puis ouvrez Moxal avec votre raccourci.', 'Select text in your application, then open Moxal with your shortcut.'],
  ['Un raccourci doit inclure Ctrl, Alt ou Cmd/Win.', 'A shortcut must include Ctrl, Alt or Cmd/Win.'],
  ['Restauration incomplète des raccourcis. Ouvrez les réglages depuis l’icône et réessayez.', 'Some shortcuts could not be restored. Open Settings from the tray icon and try again.'],
  ['Votre nouvelle copie est conservée. Utilisez Copier le résultat pour récupérer le texte généré.', 'Your newer clipboard content was preserved. Use Copy result to retrieve the generated text.'],
  ['Utilisez une adresse locale : http://127.0.0.1:11434 ou http://[::1]:11434.', 'Use a local address: http://127.0.0.1:11434 or http://[::1]:11434.'],
  ['Sélection trop longue : maximum 16 000 caractères.', 'Selection too long: maximum 16,000 characters.'],
  ['Le modèle a dépassé le délai de 3 minutes. Essayez une sélection plus courte.', 'The model exceeded the 3-minute timeout. Try a shorter selection.'],
  ['Carnet illisible : collecte suspendue. Le fichier est conservé. Effacez le carnet pour repartir de zéro.', 'Unreadable notebook: collection paused. The file was preserved. Clear the notebook to start again.'],
  ['Réglages illisibles ou invalides. Vérifiez les valeurs avant d’enregistrer.', 'Settings are unreadable or invalid. Check the values before saving.'],
  ['Menu Moxal fermé.', 'Moxal menu closed.'],
  ['Impossible de vérifier qu’une seule copie de Velko est lancée. Si une autre copie est ouverte, quittez-la.', 'Cannot check that only one copy of Velko is running. If another copy is open, quit it.'],
  ['Conjugaison', 'Conjugation'],
  ['Orthographe', 'Spelling'],
  ['Accents et signes', 'Accents and diacritics'],
  ['Majuscules', 'Capitalization'],
  ['Ponctuation', 'Punctuation'],
  ['Passage à revoir', 'Passage to review'],
  ['« a » est le verbe avoir : on peut le remplacer par « avait ». « à » est une préposition.', 'French “a” is the verb avoir: it can be replaced with “avait”. “à” is a preposition.'],
  ['« sa » accompagne un nom et marque la possession. « ça » signifie « cela ». Le contexte permet de choisir.', 'French “sa” accompanies a noun and indicates possession. “ça” means “cela” (that). Choose according to the context.'],
  ['« et » relie des éléments. « est » est le verbe être : on peut le remplacer par « était ».', 'French “et” connects items. “est” is the verb être: it can be replaced with “était”.'],
  ['« ses » marque la possession. « ces » sert à désigner : ces messages-là.', 'French “ses” indicates possession. “ces” points to specific things: ces messages-là (those messages).'],
  ['Au présent : je suis, tu es, il ou elle est. Pensez au s final de « suis ».', 'In the French present tense: je suis, tu es, il or elle est. Remember the final s in “suis”.'],
  ['« Très » s’écrit avec un accent grave et un s final, qui ne se prononce pas.', 'French “très” takes a grave accent and a final silent s.'],
  ['L’accent ou le signe fait partie de l’orthographe du mot. Repérez la forme corrigée pour la prochaine fois.', 'The accent or diacritic is part of the word’s spelling. Notice the corrected form for next time.'],
  ['Vérifiez les débuts de phrase et les noms propres : la majuscule dépend du contexte.', 'Check sentence beginnings and proper names: capitalization depends on context.'],
  ['Observez le signe ajouté, retiré ou remplacé. La ponctuation aide à rendre la phrase plus claire.', 'Notice the punctuation mark that was added, removed or replaced. Punctuation helps clarify the sentence.'],
  ['Comparez les deux formes dans votre contexte : le modèle peut aussi reformuler. Cette fiche ne constitue pas une règle de grammaire.', 'Compare both forms in context: the model may also rephrase. This card is not a grammar rule.'],
];

const placeholders = (template) => [...template.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

describe('the text table', () => {
  test('holds exactly the 92 keys the page uses', () => {
    const expected = Object.values(KEYS).flat();
    assert.equal(expected.length, 92);
    assert.deepEqual(Object.keys(strings).sort(), [...expected].sort());
  });

  test('every key has an English and a French text with the same placeholders', () => {
    for (const [key, pair] of Object.entries(strings)) {
      assert.equal(pair.length, 2, key);
      const [english, french] = pair;
      assert.ok(typeof english === 'string' && english.trim() !== '', `${key}: English`);
      assert.ok(typeof french === 'string' && french.trim() !== '', `${key}: French`);
      assert.deepEqual(placeholders(french), placeholders(english), `${key}: placeholders`);
    }
  });

  test('French texts use the typographic apostrophe and guillemets, with ordinary spaces', () => {
    for (const [key, [english, french]] of Object.entries(strings)) {
      assert.ok(!french.includes("'"), `${key}: straight apostrophe in ${french}`);
      assert.ok(!/["“”]/.test(french), `${key}: English quotes in ${french}`);
      assert.ok(!/[\u00a0\u202f]/.test(french + english), `${key}: a non-breaking space`);
      assert.ok(!/[«»]/.test(english), `${key}: guillemets in English`);
    }
  });

  for (const [key, english, french] of FIXED) {
    test(`fixed text ${key}`, () => {
      assert.equal(text('en', key), english);
      assert.equal(text('fr', key), french);
    });
  }

  test('the tables cannot be changed', () => {
    assert.ok(Object.isFrozen(VelkoI18n) && Object.isFrozen(strings) && Object.isFrozen(messages));
    assert.ok(Object.isFrozen(strings.help));
  });
});

describe('text', () => {
  const cases = [
    { name: 'French without values keeps the placeholder', args: ['fr', 'saved'], expected: 'Enregistré · {model}' },
    { name: 'any other language is English', args: ['de', 'saved', { model: 'qwen3.5:9b' }], expected: 'Saved · qwen3.5:9b' },
    { name: 'a count of 1 in German', args: ['de', 'models_one', { count: 1 }], expected: '1 model available.' },
    { name: 'a count of 1 with an empty language', args: ['', 'models_one', { count: 1 }], expected: '1 model available.' },
    { name: 'an absent language', args: [undefined, 'help'], expected: '1–4 actions · 0 settings · Esc to close' },
    { name: 'language FR in capitals is English', args: ['FR', 'save'], expected: 'Save' },
    { name: 'zeros are values', args: ['en', 'stats_many', { count: 0, todo: 0, acquired: 0 }], expected: '0 corrections observed · 0 to review · 0 learned' },
    { name: 'numbers without grouping', args: ['en', 'models_many', { count: 1234 }], expected: '1234 models available.' },
    { name: 'false is a value', args: ['en', 'saved', { model: false }], expected: 'Saved · false' },
    { name: 'the empty text removes the placeholder', args: ['en', 'saved', { model: '' }], expected: 'Saved · ' },
    { name: 'null keeps the placeholder', args: ['en', 'saved', { model: null }], expected: 'Saved · {model}' },
    { name: 'a missing name keeps the placeholder', args: ['en', 'stats_one', { count: 1, todo: 1 }], expected: '1 correction observed · 1 to review · {acquired} learned' },
    { name: 'a replacement is not searched again', args: ['en', 'stats_one', { count: '{todo}', todo: 2, acquired: 3 }], expected: '{todo} correction observed · 2 to review · 3 learned' },
    { name: 'an inherited name is not a value', args: ['en', 'saved', Object.create({ model: 'x' })], expected: 'Saved · {model}' },
    { name: 'French placeholders', args: ['fr', 'review_count', { count: 7 }], expected: 'À revoir (7)' },
  ];
  for (const item of cases) {
    test(item.name, () => {
      assert.equal(text(...item.args), item.expected);
    });
  }

  test('a key that is not in the table', () => {
    assert.throws(() => text('en', 'no_such_key'), { message: 'Missing translation: no_such_key' });
    assert.throws(() => text('fr', 'toString'), { message: 'Missing translation: toString' });
  });
});

describe('message', () => {
  const label = 'Ctrl + Alt + X';
  const serviceError = 'HotKey already registered';
  const cases = [
    { name: 'the empty text', value: '', expected: '' },
    { name: 'a known line followed by a line feed', value: 'Menu Moxal fermé.\n', expected: 'Moxal menu closed.\n' },
    { name: 'empty lines are kept', value: '\n\nMenu Moxal fermé.\n', expected: '\n\nMoxal menu closed.\n' },
    {
      name: 'the start-up notices, line by line',
      value: `Réglages illisibles ou invalides. Vérifiez les valeurs avant d’enregistrer.\nRaccourci ${label} indisponible : ${serviceError}`,
      expected: `Settings are unreadable or invalid. Check the values before saving.\nShortcut ${label} unavailable: ${serviceError}`,
    },
    {
      name: 'the start-up notices without the single-instance check',
      value: `Impossible de vérifier qu’une seule copie de Velko est lancée. Si une autre copie est ouverte, quittez-la.\nRaccourci ${label} indisponible : ${serviceError}`,
      expected: `Cannot check that only one copy of Velko is running. If another copy is open, quit it.\nShortcut ${label} unavailable: ${serviceError}`,
    },
    { name: 'an unavailable shortcut with an empty rest', value: `Raccourci ${label} indisponible : `, expected: `Shortcut ${label} unavailable: ` },
    {
      name: 'the shortest label that fits',
      value: 'Raccourci A indisponible : B indisponible : C',
      expected: 'Shortcut A unavailable: B indisponible : C',
    },
    { name: 'an unavailable shortcut needs a label', value: 'Raccourci  indisponible : x', expected: 'Raccourci  indisponible : x' },
    { name: 'an invalid shortcut', value: 'Raccourci Control+Foo invalide.', expected: 'Invalid shortcut: Control+Foo.' },
    { name: 'an invalid empty shortcut', value: 'Raccourci  invalide.', expected: 'Invalid shortcut: .' },
    { name: 'too short for both ends', value: 'Raccourci invalide.', expected: 'Raccourci invalide.' },
    {
      name: 'the notebook prefix with a system text',
      value: 'Impossible d’enregistrer le carnet : Access is denied. (os error 5)',
      expected: 'Cannot save notebook: Access is denied. (os error 5)',
    },
    {
      name: 'the settings prefix with a French system text',
      value: 'Impossible d’enregistrer les réglages : Accès refusé.',
      expected: 'Cannot save settings: Accès refusé.',
    },
    {
      name: 'a failed save and an incomplete roll-back',
      value: 'Impossible d’enregistrer les réglages : Permission denied\nRestauration incomplète des raccourcis. Ouvrez les réglages depuis l’icône et réessayez.',
      expected: 'Cannot save settings: Permission denied\nSome shortcuts could not be restored. Open Settings from the tray icon and try again.',
    },
    { name: 'a space added before', value: ' Menu Moxal fermé.', expected: ' Menu Moxal fermé.' },
    { name: 'a space added after', value: 'Menu Moxal fermé. ', expected: 'Menu Moxal fermé. ' },
    { name: 'a carriage return is significant', value: 'Menu Moxal fermé.\r\n', expected: 'Menu Moxal fermé.\r\n' },
    { name: 'the prefix elsewhere in the line', value: 'x Impossible d’enregistrer le carnet : y', expected: 'x Impossible d’enregistrer le carnet : y' },
    { name: 'a model server failure passes unchanged', value: 'Ollama (500) : model not found', expected: 'Ollama (500) : model not found' },
    { name: 'a framework text passes unchanged', value: 'command moxal_action missing required key sessionId', expected: 'command moxal_action missing required key sessionId' },
    { name: 'the word-pair topics pass unchanged', value: 'a / à', expected: 'a / à' },
    { name: 'an interface text passes unchanged', value: 'Saved · qwen3.5:9b', expected: 'Saved · qwen3.5:9b' },
    { name: 'a number is turned into text', value: 42, expected: '42' },
  ];
  for (const item of cases) {
    test(item.name, () => {
      assert.equal(message('en', item.value), item.expected);
    });
  }

  test('French returns every input unchanged', () => {
    for (const item of cases) assert.equal(message('fr', item.value), String(item.value));
    for (const french of Object.keys(messages)) assert.equal(message('fr', french), french);
    assert.equal(message('fr', 'command not found'), 'command not found');
  });

  test('any language other than "fr" is English', () => {
    for (const language of ['en', 'de', '', undefined, 'FR']) assert.equal(message(language, 'Menu Moxal fermé.'), 'Moxal menu closed.');
  });

  test('the translation table has 54 messages, each with an English text', () => {
    assert.equal(Object.keys(messages).length, 54);
    for (const [french, english] of Object.entries(messages)) {
      assert.ok(english.trim() !== '', `empty English for ${french}`);
      assert.notEqual(english, french);
      assert.equal(message('en', french), english);
      assert.ok(!/[«»]/.test(english), `guillemets in ${english}`);
      assert.ok(!french.includes("'"), `straight apostrophe in ${french}`);
    }
  });

  for (const [french, english] of FIXED_MESSAGES) {
    test(`fixed message: ${english}`, () => {
      assert.equal(message('en', french), english);
    });
  }
});

// --- The tables against the page and the program ------------------------------

test('every text key of the markup exists, and the markup holds its English text', () => {
  const html = readFileSync(path.join(uiDir, 'index.html'), 'utf8');
  const textKeys = [...html.matchAll(/data-i18n="([a-z_]+)"[^>]*>([^<]*)</g)];
  assert.ok(textKeys.length > 50, 'the markup names its texts');
  for (const [, key, content] of textKeys) assert.equal(content, text('en', key), `data-i18n ${key}`);
  const ariaKeys = [...html.matchAll(/<[^>]*data-i18n-aria="([a-z_]+)"[^>]*>/g)];
  assert.ok(ariaKeys.length > 10, 'the markup names its labels');
  for (const [tag, key] of ariaKeys) {
    const label = /aria-label="([^"]*)"/.exec(tag);
    assert.ok(label, `aria-label beside data-i18n-aria ${key}`);
    assert.equal(label[1], text('en', key), `data-i18n-aria ${key}`);
  }
});

test('every text key of the main script exists', () => {
  const source = readFileSync(path.join(uiDir, 'moxal.js'), 'utf8');
  const used = [...source.matchAll(/\bt\('([a-z_]+)'/g)].map((m) => m[1]);
  assert.ok(used.length > 20, 'the script names its texts');
  for (const key of used) assert.ok(Object.hasOwn(strings, key), key);
});

function sourceFiles(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) sourceFiles(full, out);
    else if (/\.(cpp|h)$/.test(name)) out.push(full);
  }
  return out;
}

// Every string literal of the program's C++ sources, adjacent literals joined.
function programTexts() {
  const texts = new Set();
  for (const file of sourceFiles(path.join(repoRoot, 'src'))) {
    const source = readFileSync(file, 'utf8');
    for (const run of source.matchAll(/(?:"(?:[^"\\\n]|\\.)*"\s*)+/g)) {
      texts.add([...run[0].matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((m) => m[1]).join(''));
    }
  }
  return texts;
}

test('every French message and prefix is a text the program writes, byte for byte', () => {
  const texts = programTexts();
  for (const french of Object.keys(messages)) assert.ok(texts.has(french), `not in the program: ${french}`);
  for (const prefix of ['Impossible d’enregistrer les réglages : ', 'Impossible d’enregistrer le carnet : ']) {
    assert.ok(texts.has(prefix), `not in the program: ${prefix}`);
    assert.ok(message('en', `${prefix}x`).endsWith(': x'), prefix);
  }
});

// Interface texts of the Moxal page in English and French, and the English
// rendering of the program's messages, which the program writes in French.
// Installs the global VelkoI18n; touches no element and keeps no state.
'use strict';

(function (global) {
  // key -> [English, French]
  const strings = freezePairs({
    // Radial menu
    radial: ['Velko Moxal radial menu', 'Menu radial Velko Moxal'],
    open_settings: ['Open settings', 'Ouvrir les réglages'],
    settings: ['Settings', 'Réglages'],
    mascot: ['Mibo · drag onto an action', 'Mibo · glissez vers une action'],
    correct: ['Correct', 'Corriger'],
    spelling: ['Spelling and grammar', 'Orthographe, grammaire'],
    improve: ['Improve', 'Améliorer'],
    clarity: ['Clarity and flow', 'Clarté et fluidité'],
    translate: ['Translate', 'Traduire'],
    choose_language: ['Choose a language', 'Choisir une langue'],
    prompt: ['Prompt', 'Prompt'],
    instructions: ['Clear AI instructions', 'Consignes claires (IA)'],
    english: ['English', 'Anglais'],
    preserve: ['Same meaning', 'Sens préservé'],
    french: ['French', 'Français'],
    natural: ['Natural French', 'Français naturel'],
    english_improve: ['Polished English', 'Anglais amélioré'],
    translate_improve: ['Translate and improve', 'Traduire et améliorer'],
    back_main: ['← Back', '← Retour'],
    help: ['1–4 actions · 0 settings · Esc to close', '1–4 actions · 0 réglages · Échap pour fermer'],
    translation_help: [
      '1 English · 2 French · 3 Polished English · Esc back',
      '1 Anglais · 2 Français · 3 Anglais amélioré · Échap retour',
    ],
    working: ['Working… · Esc to cancel', 'En cours… · Échap pour annuler'],

    // Settings panel
    settings_title: ['Velko Moxal settings', 'Réglages de Velko Moxal'],
    local_model: ['Local model with Ollama', 'Modèle local avec Ollama'],
    back_menu_label: ['Back to the menu', 'Retour au menu'],
    language: ['Language', 'Langue'],
    language_note: [
      'Choose a language, then Save. Text actions keep their own language.',
      'Choisissez une langue, puis Enregistrer. Les actions gardent leur propre langue.',
    ],
    endpoint: ['Ollama address', 'Adresse Ollama'],
    model: ['Model', 'Modèle'],
    model_label: ['Ollama model', 'Modèle Ollama'],
    refresh: ['↻ Refresh', '↻ Actualiser'],
    shortcuts: ['Keyboard shortcuts', 'Raccourcis clavier'],
    shortcuts_help: [
      'Each shortcut needs Ctrl, Alt or Win. Changes apply after Save.',
      'Chaque raccourci doit inclure Ctrl, Alt ou Win. Les changements s’appliquent après Enregistrer.',
    ],
    shortcut_menu: ['Open Mibo', 'Ouvrir Mibo'],
    shortcuts_reset: ['Restore defaults', 'Rétablir les valeurs par défaut'],
    shortcuts_conflicts: [
      'If another application already uses a shortcut, Mibo tells you when you save.',
      'Si une autre application utilise déjà un raccourci, Mibo vous le signale à l’enregistrement.',
    ],
    shortcut_shift: ['Shift', 'Maj'],
    shortcut_space: ['Space', 'Espace'],
    shortcut_enter: ['Enter', 'Entrée'],
    shortcut_disabled: ['Disabled', 'Désactivé'],
    shortcut_modifiers: ['Modifiers', 'Modificateurs'],
    shortcut_key: ['Key', 'Touche'],
    back_menu: ['← Menu', '← Menu'],
    save: ['Save', 'Enregistrer'],
    learning_open: ['Learning notebook', 'Carnet d’apprentissage'],
    learning_intro: ['Review the corrections you received', 'Revoyez les corrections reçues'],
    settings_note: [
      'Esc to return to the menu · Loading models sends no text.',
      'Échap pour revenir au menu · Aucun texte envoyé pour charger les modèles.',
    ],
    loading_settings: ['Loading settings…', 'Chargement des réglages…'],
    connecting: ['Connecting to Ollama…', 'Connexion à Ollama…'],
    saving: ['Saving…', 'Enregistrement…'],
    saved: ['Saved · {model}', 'Enregistré · {model}'],
    models_one: ['{count} model available.', '{count} modèle disponible.'],
    models_many: ['{count} models available.', '{count} modèles disponibles.'],
    no_models: ['No models installed in Ollama.', 'Aucun modèle installé dans Ollama.'],

    // Notebook panel
    learning_label: ['Velko Moxal learning notebook', 'Carnet d’apprentissage de Velko Moxal'],
    notebook: ['Notebook', 'Carnet'],
    notebook_intro: ['Learn from your corrections', 'Apprenez de vos corrections'],
    back_settings: ['Back to settings', 'Retour aux réglages'],
    remember: ['Remember my corrections', 'Retenir mes corrections'],
    remember_note: ['Only “Correct”, after copying the result.', 'Uniquement « Corriger », après la copie du résultat.'],
    stats_one: [
      '{count} correction observed · {todo} to review · {acquired} learned',
      '{count} correction observée · {todo} à revoir · {acquired} acquis',
    ],
    stats_many: [
      '{count} corrections observed · {todo} to review · {acquired} learned',
      '{count} corrections observées · {todo} à revoir · {acquired} acquis',
    ],
    cards_label: ['Cards', 'Fiches'],
    review: ['To review', 'À revoir'],
    mastered: ['Learned', 'Acquis'],
    review_count: ['To review ({count})', 'À revoir ({count})'],
    mastered_count: ['Learned ({count})', 'Acquis ({count})'],
    learning_note: [
      'Cards come from the differences between your text and its correction. Read them in context.',
      'Les fiches viennent des différences entre votre texte et sa correction. Lisez-les dans leur contexte.',
    ],
    storage_note: [
      'Short excerpts stored on this computer · Up to 200 cards · No extra LLM calls.',
      'Extraits courts stockés sur cet ordinateur · 200 fiches maximum · Aucun appel LLM supplémentaire.',
    ],
    clear: ['Clear notebook', 'Effacer le carnet'],
    clear_question: [
      'Clear every card and counter? This cannot be undone.',
      'Effacer toutes les fiches et les compteurs ? Cette action est définitive.',
    ],
    keep: ['Keep', 'Conserver'],
    clear_all: ['Clear all', 'Tout effacer'],
    observations_one: ['{count} observation', '{count} observation'],
    observations_many: ['{count} observations', '{count} observations'],
    addition: ['(added)', '(ajout)'],
    removal: ['(removed)', '(retrait)'],
    mark_mastered: ['✓ Learned', '✓ Acquis'],
    unmark_mastered: ['Review again', 'Remettre à revoir'],
    empty_mastered: ['Cards you have learned will appear here.', 'Vos fiches acquises apparaîtront ici.'],
    all_reviewed: ['All reviewed for now. Well done!', 'Tout est revu pour le moment. Bravo !'],
    empty: [
      'Your notebook starts here. Use “Correct” on your next texts: small changes will appear here after the result is copied.',
      'Votre carnet commence ici. Utilisez « Corriger » sur vos prochains textes : les petits changements apparaîtront ici après la copie du résultat.',
    ],
    skipped: [
      '{count} long text(s) not compared, to keep the notebook light.',
      '{count} texte(s) long(s) non comparé(s) pour garder le carnet léger.',
    ],
    paused: ['Collection paused. Your cards remain available.', 'Collecte en pause. Vos fiches restent consultables.'],
    loading_notebook: ['Opening notebook…', 'Ouverture du carnet…'],
    updating: ['Updating…', 'Mise à jour…'],

    // Result panel
    result_label: ['Velko Moxal result', 'Résultat de Velko Moxal'],
    result_intro: ['Result kept aside', 'Résultat mis de côté'],
    generated: ['Generated text', 'Texte généré'],
    copy: ['Copy result', 'Copier le résultat'],
    result_ready: ['Result available.', 'Résultat disponible.'],
    copied: ['Result copied. Paste with Ctrl+V.', 'Résultat copié. Collez avec Ctrl+V.'],
  });

  function freezePairs(table) {
    for (const key of Object.keys(table)) Object.freeze(table[key]);
    return Object.freeze(table);
  }

  // French text exactly as the program writes it -> English text.
  const messages = Object.freeze({
    // Settings and shortcuts
    'Un raccourci doit inclure Ctrl, Alt ou Cmd/Win.': 'A shortcut must include Ctrl, Alt or Cmd/Win.',
    'Chaque action doit avoir un raccourci différent.': 'Each action must have a different shortcut.',
    'Restauration incomplète des raccourcis. Ouvrez les réglages depuis l’icône et réessayez.':
      'Some shortcuts could not be restored. Open Settings from the tray icon and try again.',
    'Réglages illisibles ou invalides. Vérifiez les valeurs avant d’enregistrer.':
      'Settings are unreadable or invalid. Check the values before saving.',
    'Adresse Ollama invalide.': 'Invalid Ollama address.',
    'Utilisez une adresse locale : http://127.0.0.1:11434 ou http://[::1]:11434.':
      'Use a local address: http://127.0.0.1:11434 or http://[::1]:11434.',
    'Choisissez un modèle Ollama.': 'Choose an Ollama model.',

    // Start-up
    'Impossible de vérifier qu’une seule copie de Velko est lancée. Si une autre copie est ouverte, quittez-la.':
      'Cannot check that only one copy of Velko is running. If another copy is open, quit it.',

    // Capture, Moxal session, result delivery and commands
    'Sélectionnez du texte dans votre application, puis ouvrez Moxal avec votre raccourci.':
      'Select text in your application, then open Moxal with your shortcut.',
    'Fenêtre Moxal indisponible.': 'Moxal window unavailable.',
    'Écran du pointeur introuvable.': 'Cannot find the pointer’s screen.',
    'Résultat expiré. Relancez une action.': 'Result expired. Run an action again.',
    'Aucun résultat à copier.': 'No result to copy.',
    'Menu Moxal fermé.': 'Moxal menu closed.',
    'Sélection expirée.': 'Selection expired.',
    'Un traitement est déjà en cours.': 'A task is already running.',
    'Votre nouvelle copie est conservée. Utilisez Copier le résultat pour récupérer le texte généré.':
      'Your newer clipboard content was preserved. Use Copy result to retrieve the generated text.',
    'Le presse-papiers ne contient pas de texte.': 'The clipboard holds no text.',
    'Presse-papiers occupé. Réessayez.': 'Clipboard busy. Try again.',
    'Relâchez les touches du raccourci, puis réessayez.': 'Release the shortcut keys, then try again.',
    'Windows bloque la saisie simulée (application administrateur ou champ protégé).':
      'Windows is blocking simulated input (administrator application or protected field).',
    'La fenêtre active a changé. Resélectionnez le texte.': 'The active window changed. Select the text again.',
    'La fenêtre active a changé pendant la copie.': 'The active window changed during the copy.',
    'Aucune sélection copiée. Sélectionnez du texte dans un champ qui accepte Ctrl+C.':
      'No selection was copied. Select text in a field that accepts Ctrl+C.',

    // Writing engine
    'Ollama ne répond pas. Lancez Ollama, puis réessayez.': 'Ollama is not responding. Start Ollama, then try again.',
    'Réponse Ollama invalide : liste de modèles absente.': 'Invalid Ollama response: model list missing.',
    'Sélectionnez du texte avant de lancer une action.': 'Select text before running an action.',
    'Sélection trop longue : maximum 16 000 caractères.': 'Selection too long: maximum 16,000 characters.',
    'Le modèle a dépassé le délai de 3 minutes. Essayez une sélection plus courte.':
      'The model exceeded the 3-minute timeout. Try a shorter selection.',
    'Connexion à Ollama impossible. Vérifiez qu’il est lancé.': 'Cannot connect to Ollama. Check that it is running.',
    'Réponse Ollama illisible.': 'Unreadable Ollama response.',
    'Réponse tronquée par le modèle. Réduisez la sélection.': 'Response truncated by the model. Shorten the selection.',
    'Réponse sans texte.': 'Response without text.',
    'Le modèle a renvoyé une réponse vide.': 'The model returned an empty response.',
    'Le modèle a inclus son raisonnement dans le résultat. Choisissez un autre modèle.':
      'The model included its reasoning in the result. Choose another model.',

    // Notebook
    'Carnet illisible : collecte suspendue. Le fichier est conservé. Effacez le carnet pour repartir de zéro.':
      'Unreadable notebook: collection paused. The file was preserved. Clear the notebook to start again.',
    'Dossier du carnet introuvable.': 'Notebook folder not found.',
    'Cette fiche n’existe plus.': 'This card no longer exists.',

    // Card topics
    Conjugaison: 'Conjugation',
    Orthographe: 'Spelling',
    'Accents et signes': 'Accents and diacritics',
    Majuscules: 'Capitalization',
    Ponctuation: 'Punctuation',
    'Passage à revoir': 'Passage to review',

    // Card tips
    '« a » est le verbe avoir : on peut le remplacer par « avait ». « à » est une préposition.':
      'French “a” is the verb avoir: it can be replaced with “avait”. “à” is a preposition.',
    '« sa » accompagne un nom et marque la possession. « ça » signifie « cela ». Le contexte permet de choisir.':
      'French “sa” accompanies a noun and indicates possession. “ça” means “cela” (that). Choose according to the context.',
    '« et » relie des éléments. « est » est le verbe être : on peut le remplacer par « était ».':
      'French “et” connects items. “est” is the verb être: it can be replaced with “était”.',
    '« ses » marque la possession. « ces » sert à désigner : ces messages-là.':
      'French “ses” indicates possession. “ces” points to specific things: ces messages-là (those messages).',
    'Au présent : je suis, tu es, il ou elle est. Pensez au s final de « suis ».':
      'In the French present tense: je suis, tu es, il or elle est. Remember the final s in “suis”.',
    '« Très » s’écrit avec un accent grave et un s final, qui ne se prononce pas.':
      'French “très” takes a grave accent and a final silent s.',
    'L’accent ou le signe fait partie de l’orthographe du mot. Repérez la forme corrigée pour la prochaine fois.':
      'The accent or diacritic is part of the word’s spelling. Notice the corrected form for next time.',
    'Vérifiez les débuts de phrase et les noms propres : la majuscule dépend du contexte.':
      'Check sentence beginnings and proper names: capitalization depends on context.',
    'Observez le signe ajouté, retiré ou remplacé. La ponctuation aide à rendre la phrase plus claire.':
      'Notice the punctuation mark that was added, removed or replaced. Punctuation helps clarify the sentence.',
    'Comparez les deux formes dans votre contexte : le modèle peut aussi reformuler. Cette fiche ne constitue pas une règle de grammaire.':
      'Compare both forms in context: the model may also rephrase. This card is not a grammar rule.',
  });

  // Openings of program messages that carry a system text after them.
  const prefixes = Object.freeze([
    Object.freeze(['Impossible d’enregistrer les réglages : ', 'Cannot save settings: ']),
    Object.freeze(['Impossible d’enregistrer le carnet : ', 'Cannot save notebook: ']),
  ]);

  const SHORTCUT = 'Raccourci ';
  const UNAVAILABLE = ' indisponible : ';
  const INVALID = ' invalide.';
  const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
  const has = Object.prototype.hasOwnProperty;

  function text(language, key, values) {
    if (!has.call(strings, key)) throw new Error('Missing translation: ' + key);
    const template = strings[key][language === 'fr' ? 1 : 0];
    if (values === undefined || values === null) return template;
    return template.replace(PLACEHOLDER, function (whole, name) {
      if (!has.call(values, name)) return whole;
      const value = values[name];
      return value === null || value === undefined ? whole : String(value);
    });
  }

  function translateLine(line) {
    if (has.call(messages, line)) return messages[line];
    for (const [french, english] of prefixes) {
      if (line.startsWith(french)) return english + line.slice(french.length);
    }
    if (line.startsWith(SHORTCUT)) {
      // The label has at least one character; the first separator after it ends it.
      const at = line.indexOf(UNAVAILABLE, SHORTCUT.length + 1);
      if (at !== -1) {
        return 'Shortcut ' + line.slice(SHORTCUT.length, at) + ' unavailable: ' + line.slice(at + UNAVAILABLE.length);
      }
      if (line.endsWith(INVALID) && line.length >= SHORTCUT.length + INVALID.length) {
        return 'Invalid shortcut: ' + line.slice(SHORTCUT.length, line.length - INVALID.length) + '.';
      }
    }
    return line;
  }

  function message(language, value) {
    const source = String(value);
    if (language === 'fr') return source;
    return source.split('\n').map(translateLine).join('\n');
  }

  global.VelkoI18n = Object.freeze({ text: text, message: message, strings: strings, messages: messages });
})(globalThis);

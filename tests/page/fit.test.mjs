// The menu and the panels in Chromium, in English and in French: no text
// overflows its box, the keyboard focus goes where it should and shows, and
// every way out of a panel leads where it should.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, payload } from './harness.mjs';
import {
  STORED,
  settingsOpen,
  answerOpening,
  card,
  TIP_TRES,
  view,
  notebookOpen,
  keepScreenshot,
} from './panels_shared.mjs';

const { page } = pageSuite();

// Every element of the scene that holds text of its own (the node glyphs and
// badges included), measured on the nearest box that lays the text out: its
// text must not be wider than that box. The selects, whose text the engine
// draws itself, are measured by their widest option against the room left
// beside their arrow. The looping animations are held at their first frame
// while measuring: the busy spinner turns in place of its node's glyph, and
// its box, rotated, would count in the glyph's width at some angles only.
function overflowing(p) {
  return p.page.evaluate(() => {
    const held = document
      .getAnimations()
      .filter((animation) => animation.playState === 'running' && animation.effect.getComputedTiming().iterations === Infinity);
    for (const animation of held) {
      animation.pause();
      animation.currentTime = 0;
    }
    const ARROW = 24;
    const found = [];
    const describe = (element) =>
      element.id ? `#${element.id}` : `${element.tagName.toLowerCase()}.${element.className || '?'} "${element.textContent.trim().slice(0, 40)}"`;
    for (const element of document.querySelectorAll('#scene *')) {
      if (element.closest('svg') || element.getClientRects().length === 0) continue;
      if (['SELECT', 'OPTION', 'TEXTAREA'].includes(element.tagName)) continue;
      const ownText = Array.from(element.childNodes).some((child) => child.nodeType === Node.TEXT_NODE && child.data.trim() !== '');
      if (!ownText) continue;
      let box = element;
      while (getComputedStyle(box).display === 'inline') box = box.parentElement;
      if (box.scrollWidth > box.clientWidth) found.push(`${describe(element)}: ${box.scrollWidth} > ${box.clientWidth}`);
    }
    const measure = document.createElement('canvas').getContext('2d');
    for (const select of document.querySelectorAll('#scene select')) {
      if (select.getClientRects().length === 0) continue;
      const style = getComputedStyle(select);
      measure.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - ARROW;
      for (const option of select.options) {
        const width = measure.measureText(option.textContent).width;
        if (width > room) found.push(`#${select.id} "${option.textContent}": ${width.toFixed(1)} > ${room}`);
      }
    }
    for (const animation of held) animation.play();
    return found;
  });
}

// The controls that Tab can reach inside an element, in document order.
function focusable(p, selector) {
  return p.page.evaluate((sel) => {
    const root = document.querySelector(sel);
    return Array.from(root.querySelectorAll('button, input, select, textarea, summary'))
      .filter((element) => !element.disabled && element.tabIndex >= 0 && element.getClientRects().length > 0)
      .map((element) => element.id || `${element.tagName.toLowerCase()}.${element.className}`);
  }, selector);
}

// What has the focus, whether it lies in the panel, and its ring.
function focused(p, selector) {
  return p.page.evaluate((sel) => {
    const element = document.activeElement;
    const style = getComputedStyle(element);
    return {
      name: element.id || `${element.tagName.toLowerCase()}.${element.className}`,
      inside: document.querySelector(sel).contains(element),
      visible: element.matches(':focus-visible'),
      ring: `${style.outlineStyle} ${parseFloat(style.outlineWidth)}`,
    };
  }, selector);
}

const numbered = (count) =>
  Array.from({ length: count }, (_, i) =>
    card({ id: i + 1, before: `mot${i}`, after: `mots${i}`, topic: 'Orthographe', tip: TIP_TRES, mastered: i % 5 === 4 }),
  );

describe('texts that fit, focus and ways out', () => {
  const TEXTS = {
    en: { stored: STORED, error: 'Sélection expirée.' },
    fr: { stored: { ...STORED, language: 'fr' }, error: 'Sélection expirée.' },
  };
  for (const [language, item] of Object.entries(TEXTS)) {
    test(`no text of the menu or the panels overflows its box, in ${language === 'en' ? 'English' : 'French'} (screenshots kept)`, async () => {
      await page({ viewport: { width: 1600, height: 900 } }, async (p) => {
        const checked = [];
        const check = async (view) => {
          assert.deepEqual(await overflowing(p), [], `${language}, ${view}`);
          checked.push(view);
        };
        await p.ready();
        await p.openSession({ session_id: 1, x: 800, y: 450, language, error: item.error });
        assert.equal(await p.page.evaluate(() => document.documentElement.lang), language);
        await check('radial menu');
        await keepScreenshot(p, `fit-${language}-radial.png`, '.node[data-action="correct"]');
        await p.page.keyboard.press('3');
        assert.deepEqual(await p.bodyClasses(), ['branch-open', 'ready']);
        await check('translation branch');
        await keepScreenshot(p, `fit-${language}-branch.png`, '.node[data-action="english_improve"]');
        await p.page.keyboard.press('Escape');

        await p.page.keyboard.press('0');
        await answerOpening(p, { stored: item.stored, models: ['qwen3.5:9b', 'llama3:8b'] });
        await p.page.locator('#shortcut-editor summary').click();
        await check('settings panel');
        await keepScreenshot(p, `fit-${language}-settings.png`, '#settings-panel');

        await p.page.locator('#learning-open').click();
        await p.answer('get_learning', view({ enabled: false }));
        await p.until(() => document.getElementById('learning-panel').getAttribute('aria-busy') === 'false');
        await p.page.locator('#learning-clear').click();
        await check('notebook panel');
        await keepScreenshot(p, `fit-${language}-notebook.png`, '#learning-panel');
        await p.page.locator('#learning-mastered').click();
        await check('learned cards');

        await p.openSession({
          session_id: 2,
          view: 'result',
          language,
          result: 'Bonjour, voici le texte corrigé.',
          error: 'Votre nouvelle copie est conservée. Utilisez Copier le résultat pour récupérer le texte généré.',
        });
        await check('result panel');
        await keepScreenshot(p, `fit-${language}-result.png`, '#result-panel');

        await p.openSession({ session_id: 3, language });
        await p.emit('moxal-working', payload({ session_id: 3, action: 'prompt', language }));
        await check('busy menu');
        assert.equal(checked.length, 7);
      });
    });
  }

  const openings = [
    { name: 'the settings by the key 0', how: (p) => p.page.keyboard.press('0'), focus: 'settings-close' },
    { name: 'the settings by the toggle', how: (p) => p.page.locator('#settings-toggle').click(), focus: 'settings-close' },
    { name: 'the settings view of the program', session: { view: 'settings', characters: 0 }, focus: 'settings-close' },
    { name: 'the result view with a result', session: { view: 'result', result: 'Hello.' }, focus: 'result-copy' },
    { name: 'the result view of a failed run', session: { view: 'result', error: 'Réponse sans texte.' }, focus: 'result-close' },
    {
      name: 'the settings from the result panel',
      session: { view: 'result', result: 'Hello.' },
      how: (p) => p.page.locator('#result-settings').click(),
      focus: 'settings-close',
    },
    {
      name: 'the notebook',
      how: async (p) => {
        await p.page.keyboard.press('0');
        await answerOpening(p, { models: ['qwen3.5:9b'] });
        await p.page.keyboard.press('Tab'); // the focus is somewhere in the settings
        await p.page.locator('#learning-open').press('Enter');
      },
      focus: 'learning-close',
    },
    {
      name: 'the settings again from the notebook',
      how: async (p) => {
        await p.page.keyboard.press('0');
        await answerOpening(p, { models: ['qwen3.5:9b'] });
        await p.page.locator('#learning-open').click();
        await p.page.keyboard.press('Escape');
      },
      focus: 'settings-close',
    },
    {
      name: 'the menu again from a panel',
      how: async (p) => {
        await p.page.keyboard.press('0');
        await p.page.keyboard.press('Escape');
      },
      focus: 'origin',
    },
  ];
  for (const item of openings) {
    test(`opening ${item.name} puts the focus on ${item.focus}`, async () => {
      await page({}, async (p) => {
        await p.ready();
        await p.openSession({ session_id: 1, ...item.session });
        if (item.how) await item.how(p);
        await p.until((id) => document.activeElement && document.activeElement.id === id, item.focus);
      });
    });
  }

  const traps = [
    {
      name: 'settings',
      panel: '#settings-panel',
      open: async (p) => {
        await settingsOpen(p);
        await p.page.locator('#shortcut-editor summary').click();
      },
      count: 18,
    },
    {
      name: 'result',
      panel: '#result-panel',
      open: async (p) => {
        await p.ready();
        await p.openSession({ view: 'result', result: 'Hello.' });
      },
      count: 5,
    },
    {
      name: 'notebook',
      panel: '#learning-panel',
      open: async (p) => {
        await notebookOpen(p);
        await p.page.locator('#learning-clear').click();
      },
      count: 11,
    },
  ];
  for (const item of traps) {
    test(`Tab stays inside the ${item.name} panel and every control shows its focus`, async () => {
      await page({}, async (p) => {
        await item.open(p);
        const controls = await focusable(p, item.panel);
        assert.equal(controls.length, item.count, controls.join(' '));
        for (const key of ['Tab', 'Shift+Tab']) {
          const seen = [];
          for (let i = 0; i < controls.length + 2; i += 1) {
            await p.page.keyboard.press(key);
            const now = await focused(p, item.panel);
            assert.ok(now.inside, `${key} ${i}: the focus left the panel for ${now.name}`);
            assert.ok(now.visible, `${key}: ${now.name} matches :focus-visible`);
            assert.match(now.ring, /^solid [2-9]/, `${key}: ${now.name} shows a ring`);
            seen.push(now.name);
          }
          assert.deepEqual(new Set(seen), new Set(controls), `${key} reaches every control and cycles`);
        }
        // From nowhere (a control that was disabled under the focus) Tab enters the panel.
        await p.page.evaluate(() => document.activeElement.blur());
        await p.page.keyboard.press('Tab');
        assert.equal((await focused(p, item.panel)).inside, true);
      });
    });
  }

  const waysOut = [
    { name: 'Escape', leave: (p) => p.page.keyboard.press('Escape') },
    { name: '"Back to settings"', leave: (p) => p.page.locator('#learning-back').click() },
    { name: 'the close button', leave: (p) => p.page.locator('#learning-close').click() },
  ];
  for (const item of waysOut) {
    test(`${item.name} leaves the notebook for the busy menu while an action runs`, async () => {
      await page({}, async (p) => {
        await notebookOpen(p);
        await p.emit('moxal-working', payload({ session_id: 1, action: 'correct' }));
        assert.deepEqual(await p.bodyClasses(), ['busy', 'panel-open', 'ready']);
        assert.equal(await p.visible('#learning-panel'), true, 'the panel stays until the user leaves it');
        await item.leave(p);
        assert.deepEqual(await p.bodyClasses(), ['busy', 'ready']);
        assert.equal(await p.visible('#learning-panel'), false);
        assert.equal(await p.visible('.node[data-action="correct"]'), true);
        assert.equal(await p.page.locator('.node[data-action="correct"].active').count(), 1);
        assert.equal(await p.text('#hint'), 'Working… · Esc to cancel');
        assert.equal((await p.calls('get_settings')).length, 1, 'no new settings opening');
        assert.equal(await p.page.evaluate(() => document.activeElement.id), 'origin');
        // Escape from there closes, as it does on any busy menu.
        await p.page.keyboard.press('Escape');
        assert.equal((await p.calls('hide_moxal')).length, 1);
      });
    });
  }

  for (const viewport of [
    { width: 1600, height: 900 },
    { width: 1024, height: 600 },
  ]) {
    test(`with 200 cards the notebook's header and footer stay in view (${viewport.width} × ${viewport.height})`, async () => {
      await page({ viewport }, async (p) => {
        await notebookOpen(p, view({ entries: numbered(200), corrections: 321 }));
        assert.equal(await p.page.locator('.learning-card').count(), 160);
        await p.page.locator('#learning-clear').click();
        const parts = ['#learning-close', '#learning-enabled', '#learning-review', '#learning-back', '#learning-refresh', '#learning-clear', '#learning-clear-confirm'];
        const seen = async () =>
          p.page.evaluate((selectors) => {
            const out = {};
            for (const selector of selectors) {
              const box = document.querySelector(selector).getBoundingClientRect();
              const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
              out[selector] =
                box.top >= 0 && box.bottom <= window.innerHeight && hit !== null && (hit === document.querySelector(selector) || document.querySelector(selector).contains(hit));
            }
            return out;
          }, parts);
        const all = Object.fromEntries(parts.map((selector) => [selector, true]));
        assert.deepEqual(await seen(), all);
        // The cards scroll between them.
        const list = await p.page.evaluate(() => {
          const element = document.getElementById('learning-list');
          element.scrollTop = element.scrollHeight;
          return { scrolls: element.scrollHeight > element.clientHeight, top: element.scrollTop };
        });
        assert.ok(list.scrolls && list.top > 0, 'the list scrolls');
        assert.deepEqual(await seen(), all, 'after scrolling to the last card');
        await p.page.locator('.learning-card button').last().focus();
        assert.deepEqual(await seen(), all, 'after focusing the last card');
      });
    });
  }

  test('the result panel stays inside the screen near its edges, and keeps its place where it fits', async () => {
    const notices = [
      'Votre nouvelle copie est conservée. Utilisez Copier le résultat pour récupérer le texte généré.',
      'Ollama ne répond pas. Lancez Ollama, puis réessayez.',
      'Presse-papiers occupé. Réessayez.',
      'Le modèle a dépassé le délai de 3 minutes. Essayez une sélection plus courte.',
    ].join('\n');
    await page({ viewport: { width: 1280, height: 720 } }, async (p) => {
      const box = () =>
        p.page.evaluate(() => {
          const rect = document.getElementById('result-panel').getBoundingClientRect();
          return { top: rect.top, bottom: rect.bottom, left: rect.left, right: rect.right, cx: rect.left + rect.width / 2, cy: rect.top + rect.height / 2 };
        });
      const inside = (rect, what) => {
        assert.ok(rect.top >= 0 && rect.left >= 0, `${what}: top left ${rect.top}, ${rect.left}`);
        assert.ok(rect.bottom <= 720 && rect.right <= 1280, `${what}: bottom right ${rect.bottom}, ${rect.right}`);
      };
      await p.ready();
      // A short panel in the middle sits where the layout puts it.
      await p.openSession({ session_id: 1, view: 'result', result: 'Hello.', x: 640, y: 360 });
      const middle = await box();
      assert.deepEqual([Math.round(middle.cx), Math.round(middle.cy)], [640, 360]);

      for (const [id, y] of [
        [2, 5],
        [3, 715],
      ]) {
        await p.openSession({ session_id: id, view: 'result', result: 'Ligne\n'.repeat(30), error: notices, x: 200, y });
        inside(await box(), `pointer at y ${y}`);
        // The user pulls the text area to its tallest.
        await p.page.evaluate(() => {
          document.getElementById('result-text').style.height = '220px';
        });
        await p.until(() => {
          const rect = document.getElementById('result-panel').getBoundingClientRect();
          return rect.height > 480 && rect.top >= 0 && rect.bottom <= window.innerHeight;
        });
        inside(await box(), `pointer at y ${y}, tall text area`);
      }
    });
  });
});

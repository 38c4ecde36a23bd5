// The engine configuration editor's insert menu: a template of any tool or
// outcome kind, with a line about each of its members, put at the cursor
// or appended to a strategy's tools or outcomes. Loaded when first opened.

import { h, clear, dialog } from '../dom.js';
import { toolKinds, outcomeKinds, templateOf } from '../templates.js';

const groups = [
  { list: 'tools', title: 'Tools', kinds: toolKinds },
  { list: 'outcomes', title: 'Outcomes', kinds: outcomeKinds },
];

function entryOf(value) {
  const [list, kind] = value.split(':');
  const group = groups.find((g) => g.list === list);
  return { list, entry: group.kinds.find((k) => k.kind === kind) };
}

// The strategies of the edited text, or null when it is not JSON.
function strategiesOf(text) {
  try {
    const scheme = JSON.parse(text);
    if (scheme && typeof scheme.strategies === 'object' && scheme.strategies && !Array.isArray(scheme.strategies)) return scheme.strategies;
    return {};
  } catch {
    return null;
  }
}

// Opens the menu over editor (editor.js); resolves when it is closed.
export function openInsertMenu(editor) {
  return dialog(
    'Insert a template',
    (close) => {
      const kind = h(
        'select',
        { name: 'template-kind' },
        groups.map((g) => h('optgroup', { label: g.title }, g.kinds.map((k) => h('option', { value: `${g.list}:${k.kind}` }, `${k.kind}`)))),
      );
      const where = h('select', { name: 'template-where' });
      // A new configuration's stand-in tool refuses: what is inserted takes
      // its place unless the person keeps it.
      const replace = h('input', { type: 'checkbox', name: 'replace-placeholder' });
      const replaceRow = h('label', { class: 'check' }, replace, ' Replace the placeholders there');
      let replaceTouched = false;
      replace.addEventListener('change', () => (replaceTouched = true));
      const placeholdersIn = (list) => {
        const st = strategies && where.value ? strategies[where.value] : null;
        return !!st && Array.isArray(st[list]) && st[list].some((n) => n && n.type === 'placeholder');
      };
      const about = h('p', { class: 'template-about' });
      // It scrolls: the keyboard can reach it to scroll it.
      const fields = h('div', { class: 'table-wrap template-fields', tabindex: '0', role: 'region', 'aria-label': 'members of the template' });
      const message = h('div', { class: 'form-message', role: 'alert' });
      const strategies = strategiesOf(editor.value);

      const render = () => {
        const { list, entry } = entryOf(kind.value);
        about.textContent = entry.about;
        clear(
          fields,
          h(
            'table',
            null,
            h('thead', null, h('tr', null, h('th', null, 'Member'), h('th', null, 'What it is'), h('th', null, 'Template value'))),
            h(
              'tbody',
              null,
              [{ name: 'type', about: 'The kind', value: entry.kind }, ...entry.fields].map((f) =>
                h(
                  'tr',
                  null,
                  h('td', { 'data-label': 'Member' }, h('code', null, f.name)),
                  h('td', { 'data-label': 'What it is' }, f.about),
                  h('td', { 'data-label': 'Template value' }, f.optional ? h('span', { class: 'muted' }, 'left out') : h('code', null, JSON.stringify(f.value))),
                ),
              ),
            ),
          ),
        );
        // A choice made stays across kinds; the first strategy is the default.
        const keep = where.options.length ? where.value : null;
        clear(
          where,
          Object.keys(strategies || {}).map((name) => h('option', { value: name }, `the ${list} of strategy "${name}"`)),
          h('option', { value: '' }, 'the cursor in the editor'),
        );
        if (keep !== null && [...where.options].some((o) => o.value === keep)) where.value = keep;
        syncReplace();
      };
      const syncReplace = () => {
        const { list } = entryOf(kind.value);
        const any = placeholdersIn(list);
        replaceRow.hidden = !any;
        if (!replaceTouched) replace.checked = any;
      };
      kind.addEventListener('change', render);
      where.addEventListener('change', syncReplace);
      render();

      const insert = () => {
        const { list, entry } = entryOf(kind.value);
        const node = templateOf(entry);
        if (!where.value) {
          editor.insert(JSON.stringify(node, null, 2));
          close(true);
          return;
        }
        let scheme;
        try {
          scheme = JSON.parse(editor.value);
        } catch {
          message.textContent = 'The scheme is not valid JSON: fix it first, or insert at the cursor.';
          return;
        }
        const strategy = scheme.strategies && scheme.strategies[where.value];
        if (!strategy || typeof strategy !== 'object') {
          message.textContent = `There is no strategy "${where.value}".`;
          return;
        }
        if (!Array.isArray(strategy[list])) strategy[list] = [];
        if (replace.checked && !replaceRow.hidden) strategy[list] = strategy[list].filter((n) => !n || n.type !== 'placeholder');
        strategy[list].push(node);
        editor.value = JSON.stringify(scheme, null, 2);
        close(true);
      };

      return h(
        'div',
        { class: 'insert-menu' },
        h('div', { class: 'row' }, h('label', { class: 'field' }, h('span', { class: 'label' }, 'Kind'), kind), h('label', { class: 'field' }, h('span', { class: 'label' }, 'Insert into'), where)),
        replaceRow,
        about,
        fields,
        message,
        h('div', { class: 'actions' }, h('button', { type: 'button', onclick: () => close(false) }, 'Cancel'), h('button', { type: 'button', class: 'primary', onclick: insert }, 'Insert')),
      );
    },
    { wide: true },
  );
}

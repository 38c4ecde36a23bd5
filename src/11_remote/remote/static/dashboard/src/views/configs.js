// Engine and exchange configurations: list, create, edit as JSON with the
// server's field errors at their lines (an exchange scheme also through the
// form of its type, an engine scheme with the template menu), delete,
// activate, import from and export to JSON files. Both kinds share this
// screen; what differs is in the two kind records below.

import { h, clear, card, badge, errorBox, errorText, toast, confirmDialog, table, pager, field, download, pickFile, dialog, filterForm } from '../dom.js';
import { Topics } from '../topics.js';
import { relativeTime, formatTime, nameFromFile, NAME_RULE } from '../format.js';
import { jsonEditor } from '../editor.js';

const engineTemplate = {
  engine: {
    cycle: { cooldown: '1m', timeout: '45s' },
    symbol: {
      lineup: { BTC_USDT: true },
      default: { max_cycles: 0, max_uptime: '0s', timeout: '30s', exec: ['watch'] },
    },
  },
  strategies: {
    watch: {
      description: 'Refuses until you give it real tools',
      candle_interval: '1hour',
      timeout: '20s',
      tools: [{ type: 'placeholder', permit: false }],
      outcomes: [{ type: 'order-placer', percent: true, quantity: '10', side: 'buy', price: 'ask' }],
    },
  },
};

const exchangeTemplate = {
  type: 'paper',
  cash: { asset: 'USDT', quantity: '10000' },
  positions: { USDT: { quantity: '10000' } },
  source: { type: 'binance', key: '', secret: '' },
};

// Strips what the server writes but never reads back from a scheme.
function editableScheme(scheme) {
  if (!scheme || typeof scheme !== 'object') return scheme;
  const { build_info: _drop, ...rest } = scheme;
  return rest;
}

const kinds = {
  engine: {
    route: 'engine-configs',
    title: 'Engine configurations',
    one: 'engine configuration',
    read: 'engine-configs-read',
    write: 'engine-configs-write',
    list: (api, q) => api.engineConfigs(q),
    fetch: (api, id) => api.engineConfig(id),
    create: (api, body) => api.createEngineConfig(body),
    update: (api, id, body) => api.updateEngineConfig(id, body),
    remove: (api, id) => api.deleteEngineConfig(id),
    active: async (api) => (await api.activeEngineConfig()).config,
    activate: (api, id) => api.activateEngineConfig(id),
    topic: Topics.engineConfigActivation,
    template: engineTemplate,
    describe: (c) => {
      const s = c.scheme || {};
      const lineup = Object.keys((s.engine && s.engine.symbol && s.engine.symbol.lineup) || {});
      const strategies = Object.keys(s.strategies || {});
      return h('span', { class: 'muted' }, `${lineup.length ? lineup.join(', ') : 'no symbols'} · ${strategies.length} ${strategies.length === 1 ? 'strategy' : 'strategies'}${s.scouts ? ' · Telegram' : ''}`);
    },
    note: 'The Telegram token is never shown: leave "token" empty to keep the stored one.',
  },
  exchange: {
    route: 'exchange-configs',
    title: 'Exchange configurations',
    one: 'exchange configuration',
    read: 'exchange-configs-read',
    write: 'exchange-configs-write',
    list: (api, q) => api.exchangeConfigs(q),
    fetch: (api, id) => api.exchangeConfig(id),
    create: (api, body) => api.createExchangeConfig(body),
    update: (api, id, body) => api.updateExchangeConfig(id, body),
    remove: (api, id) => api.deleteExchangeConfig(id),
    active: (api) => api.activeExchangeConfig(),
    activate: (api, id) => api.activateExchangeConfig(id),
    topic: Topics.exchangeConfigActivation,
    template: exchangeTemplate,
    describe: (c) => {
      const s = c.scheme || {};
      return h('span', null, badge(s.type || '?', 'info'), s.type === 'paper' && s.source ? h('span', { class: 'muted' }, ` on ${s.source.type} data`) : null, c.identity ? h('span', { class: 'muted' }, ` · ${c.identity.codename}`) : null);
    },
    note: 'Secrets are never shown: leave "secret" empty to keep the stored one (it is kept only while the type stays the same).',
  },
};

// An import read from a file waits here for the editor to pick it up.
let draft = null;

export const engineConfigsView = (ctx, el, parts) => configsView(kinds.engine, ctx, el, parts);
export const exchangeConfigsView = (ctx, el, parts) => configsView(kinds.exchange, ctx, el, parts);

function configsView(kind, ctx, el, parts) {
  if (parts && parts[0]) return editorView(kind, ctx, el, parts[0] === 'new' ? null : parts[0]);
  return listView(kind, ctx, el);
}

function listView(kind, ctx, el) {
  const subs = [];
  let page = 1;
  const limit = 15;
  const canWrite = ctx.can(kind.write);
  const nameFilter = h('input', { type: 'search', placeholder: 'name contains…' });
  const sort = h(
    'select',
    null,
    h('option', { value: 'created-at:desc' }, 'Newest first'),
    h('option', { value: 'used-at:desc' }, 'Last used first'),
    h('option', { value: 'updated-at:desc' }, 'Last changed first'),
    h('option', { value: 'name:asc' }, 'Name A–Z'),
  );
  const body = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  const importFile = async () => {
    const file = await pickFile('.json,application/json');
    if (!file) return;
    try {
      const parsed = JSON.parse(await file.text());
      // A file may hold the scheme itself (as the command line exports it)
      // or a whole record as the API answers it.
      const scheme = parsed && typeof parsed === 'object' && parsed.scheme && typeof parsed.scheme === 'object' ? parsed.scheme : parsed;
      const name = (parsed && typeof parsed.name === 'string' && parsed.scheme ? parsed.name : '') || nameFromFile(file.name);
      draft = { name, scheme: editableScheme(scheme) };
      ctx.navigate(`${kind.route}/new`);
    } catch (err) {
      toast(`${file.name} is not a JSON file: ${err.message}`, 'error');
    }
  };
  el.append(
    h(
      'div',
      { class: 'page-head' },
      h('h1', null, kind.title),
      canWrite
        ? h(
            'div',
            { class: 'actions' },
            h('button', { type: 'button', onclick: importFile }, 'Import…'),
            h('button', { type: 'button', class: 'primary', onclick: () => ctx.navigate(`${kind.route}/new`) }, 'New'),
          )
        : null,
    ),
    filterForm(
      () => {
        page = 1;
        load();
      },
      [['Name', nameFilter], ['Order', sort]],
    ),
    body,
  );

  async function load() {
    const [key, dir] = sort.value.split(':');
    let activeId = null;
    try {
      activeId = (await kind.active(ctx.api)).id;
    } catch {
      activeId = null;
    }
    try {
      const res = await kind.list(ctx.api, { limit, page, filters: { 'name-includes': nameFilter.value }, sort: [{ key, asc: dir === 'asc' }] });
      const act = async (fn, ok) => {
        try {
          await fn();
          if (ok) toast(ok);
          load();
        } catch (err) {
          toast(errorText(err), 'error');
        }
      };
      clear(
        body,
        table(
          [
            {
              title: 'Name',
              cell: (c) => h('span', null, h('a', { href: `#/${kind.route}/${c.id}` }, c.name), c.id === activeId ? badge('active', 'good') : null),
            },
            { title: 'Content', cell: (c) => kind.describe(c) },
            { title: 'Changed', cell: (c) => relativeTime(c.updated_at) },
            { title: 'Last used', cell: (c) => relativeTime(c.used_at) },
            {
              title: '',
              class: 'right nowrap',
              cell: (c) =>
                h(
                  'span',
                  { class: 'row-actions' },
                  canWrite && c.id !== activeId ? h('button', { type: 'button', class: 'small', onclick: () => act(() => kind.activate(ctx.api, c.id), `${c.name} activated`) }, 'Activate') : null,
                  h('button', { type: 'button', class: 'small', onclick: () => ctx.navigate(`${kind.route}/${c.id}`) }, canWrite ? 'Edit' : 'View'),
                  h('button', { type: 'button', class: 'small', onclick: () => exportConfig(kind, c) }, 'Export'),
                  canWrite && c.id !== activeId
                    ? h(
                        'button',
                        {
                          type: 'button',
                          class: 'small danger',
                          onclick: async () => {
                            if (await confirmDialog(`Delete ${c.name}?`, `The ${kind.one} is removed for good.`, { confirm: 'Delete', danger: true })) {
                              act(() => kind.remove(ctx.api, c.id), `${c.name} deleted`);
                            }
                          },
                        },
                        'Delete',
                      )
                    : null,
                ),
            },
          ],
          res.configs,
          { empty: `No ${kind.one} yet.` },
        ),
        pager(page, res.page_count, (p) => {
          page = p;
          load();
        }),
      );
    } catch (err) {
      clear(body, errorBox(err));
    }
  }
  load();
  subs.push(ctx.feed.subscribe(kind.topic, () => load()));
  return () => subs.forEach((f) => f());
}

function exportConfig(kind, c) {
  download(`${c.name}.json`, `${JSON.stringify(editableScheme(c.scheme), null, 2)}\n`);
  toast(kind === kinds.exchange ? `${c.name}.json saved (without secrets, which the server never sends)` : `${c.name}.json saved`);
}

async function identityChooser(ctx, current) {
  const select = h('select', { name: 'identity' });
  if (current) select.append(h('option', { value: '__keep__' }, `keep ${current.codename} (${current.type})`));
  select.append(h('option', { value: '' }, 'a new identity'));
  if (ctx.can('exchange-identities-read')) {
    try {
      const res = await ctx.api.identities({ limit: 100, page: 1 });
      for (const i of res.identities) {
        if (current && i.id === current.id) continue;
        select.append(h('option', { value: i.id }, `${i.codename} (${i.type}, ${formatTime(i.created_at, { withSeconds: false })})`));
      }
    } catch {
      /* the choice of an existing identity is left out */
    }
  }
  return select;
}

function editorView(kind, ctx, el, id) {
  const canWrite = ctx.can(kind.write);
  const body = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  el.append(h('p', null, h('a', { href: `#/${kind.route}` }, `‹ ${kind.title}`)), body);

  (async () => {
    let record = null;
    try {
      if (id) record = await kind.fetch(ctx.api, id);
    } catch (err) {
      clear(body, errorBox(err));
      return;
    }
    const start = record ? { name: record.name, scheme: editableScheme(record.scheme) } : draft || { name: '', scheme: kind.template };
    const imported = !record && !!draft;
    draft = null;
    const name = h('input', { name: 'name', value: start.name, required: true, autocomplete: 'off', pattern: '[\\w.\\-]+', disabled: !canWrite });
    const nameError = h('small', { class: 'field-error' });
    const editor = jsonEditor({ value: JSON.stringify(start.scheme, null, 2), label: 'scheme' });
    const message = h('div', { class: 'form-message', role: 'alert' });
    const identity = kind === kinds.exchange ? await identityChooser(ctx, record && record.identity) : null;
    // An exchange configuration is set up through a form of its type; the
    // JSON stays a click away, both ways.
    const form = kind === kinds.exchange ? (await import('./exchange_form.js')).exchangeForm({ record: !!record }) : null;
    let mode = 'json';
    const formBox = h('div', { class: 'scheme-form' });
    const jsonBox = h('div', { class: 'scheme-json' });
    const jsonNote = h('small', { class: 'hint' }, kind.note);
    const formButton = h('button', { type: 'button', class: 'small', 'aria-pressed': 'false' }, 'Form');
    const jsonButton = h('button', { type: 'button', class: 'small', 'aria-pressed': 'false' }, 'JSON');
    const showMode = (m) => {
      mode = m;
      formBox.hidden = m !== 'form';
      jsonBox.hidden = m !== 'json';
      jsonNote.hidden = m !== 'json';
      // The hidden side's controls are left out of the browser's checks.
      for (const c of formBox.querySelectorAll('input, select, button')) c.disabled = m !== 'form';
      formButton.setAttribute('aria-pressed', String(m === 'form'));
      jsonButton.setAttribute('aria-pressed', String(m === 'json'));
    };
    if (form) {
      formBox.append(form.el);
      formButton.addEventListener('click', () => {
        if (mode === 'form') return;
        message.textContent = '';
        const scheme = editor.parse();
        if (scheme === undefined) {
          message.textContent = 'The scheme is not valid JSON; see the marked line.';
          return;
        }
        if (!form.setScheme(scheme)) {
          message.textContent = `The form knows the types custom, binance, coinbase and paper; "${scheme.type}" stays in JSON.`;
          return;
        }
        showMode('form');
      });
      jsonButton.addEventListener('click', () => {
        if (mode === 'json') return;
        message.textContent = '';
        editor.value = JSON.stringify(form.scheme(), null, 2);
        editor.clearErrors();
        showMode('json');
      });
      // A new configuration starts from the type; a stored or imported one
      // in the form when the form knows its type.
      const initial = record || imported ? start.scheme : {};
      showMode(form.setScheme(initial) ? 'form' : 'json');
    }
    // The engine editor's menu of tool and outcome templates.
    const insertButton =
      kind === kinds.engine && canWrite
        ? h(
            'button',
            {
              type: 'button',
              class: 'small',
              onclick: async () => {
                const { openInsertMenu } = await import('./insert_menu.js');
                await openInsertMenu(editor);
              },
            },
            'Insert template…',
          )
        : null;
    jsonBox.append(insertButton ? h('div', { class: 'editor-tools' }, insertButton, h('span', { class: 'muted small' }, 'A tool or outcome of any kind, with its members explained.')) : null, editor.el);

    const save = async (e) => {
      e.preventDefault();
      message.textContent = '';
      nameError.textContent = '';
      if (form) form.clearErrors();
      const scheme = mode === 'form' ? form.scheme() : editor.parse();
      if (scheme === undefined) {
        message.textContent = 'The scheme is not valid JSON; see the marked line.';
        return;
      }
      if (!NAME_RULE.test(name.value.trim()) && (!record || name.value.trim() !== '')) {
        nameError.textContent = 'Letters, digits, "_", "-" and "." only.';
        name.focus();
        return;
      }
      const bodyJson = { name: name.value.trim(), scheme };
      if (identity) {
        if (record) bodyJson.identity_id = identity.value === '__keep__' ? null : identity.value;
        else if (identity.value) bodyJson.identity_id = identity.value;
      }
      try {
        if (record) {
          await kind.update(ctx.api, record.id, bodyJson);
          toast(`${bodyJson.name} saved`);
          ctx.navigate(kind.route);
        } else {
          const created = await kind.create(ctx.api, bodyJson);
          toast(`${created.name} created`);
          ctx.navigate(kind.route);
        }
      } catch (err) {
        const errors = err.data && (err.data.scheme_errors || err.data.strategy_errors);
        if (errors && mode === 'form') {
          const left = form.showErrors(errors);
          message.textContent = left.length
            ? `The server refused the scheme: ${left.map((e) => `${e.path.join('.')}: ${e.message}`).join('; ')}`
            : 'The server refused the scheme: see the marked fields.';
        } else if (errors) {
          const n = editor.showFieldErrors(errors);
          message.textContent = `The server refused the scheme: ${n} field ${n === 1 ? 'error' : 'errors'}, marked below.`;
        } else if (err.message === 'invalid name' || err.message === 'name is already in use') {
          nameError.textContent = err.message;
          name.focus();
        } else {
          message.textContent = errorText(err);
        }
      }
    };

    clear(
      body,
      h('div', { class: 'page-head' }, h('h1', null, record ? record.name : imported ? `Import ${kind.one}` : `New ${kind.one}`), record ? h('span', { class: 'muted small' }, `created ${formatTime(record.created_at)} · changed ${relativeTime(record.updated_at)}`) : null),
      h(
        'form',
        { class: 'config-form', onsubmit: save },
        h('div', { class: 'row' }, field('Name', h('span', null, name, nameError)), identity ? field('Identity', identity, 'The exchange account this configuration trades as; orders are recorded under it.') : null),
        form
          ? h(
              'div',
              { class: 'field' },
              h('div', { class: 'scheme-head' }, h('span', { class: 'label' }, 'Scheme'), h('span', { class: 'segmented', role: 'group', 'aria-label': 'Edit the scheme as' }, formButton, jsonButton)),
              formBox,
              jsonBox,
              jsonNote,
            )
          : field('Scheme (JSON)', jsonBox, kind.note),
        message,
        canWrite
          ? h(
              'div',
              { class: 'actions left' },
              h('button', { type: 'submit', class: 'primary' }, record ? 'Save' : 'Create'),
              h('button', { type: 'button', onclick: () => ctx.navigate(kind.route) }, 'Cancel'),
              record ? h('button', { type: 'button', onclick: () => exportConfig(kind, record) }, 'Export') : null,
            )
          : h('p', { class: 'muted' }, 'You may read but not change configurations.'),
      ),
    );
  })();
}

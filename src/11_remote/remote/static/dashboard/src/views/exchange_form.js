// The exchange configuration form: the type is chosen first, then exactly
// that type's members are asked for, the secret ones in password inputs.
// It edits a copy of the scheme, so members the form does not show (from
// an import, say) stay as they were. Loaded by the exchange editor only.

import { h, clear } from '../dom.js';
import { flattenErrors } from '../jsonpos.js';

export const SECRET_NOTE = 'Secrets are never shown again: once saved, the server keeps them and never sends them back. Leave a secret empty to keep the stored one.';

const keyAndSecret = (keyLabel, secretLabel, required, secretHint) => [
  { path: ['key'], label: keyLabel, secret: true, required },
  { path: ['secret'], label: secretLabel, secret: true, required, hint: secretHint },
];

// Each type's members, as its connector reads them.
const live = {
  custom: {
    title: 'Custom',
    about: 'Any server that speaks this system\'s exchange protocol.',
    fields: [
      { path: ['url', 'http'], label: 'REST address', type: 'url', required: true, hint: 'The base address of its REST API (http:// or https://).' },
      { path: ['url', 'ws'], label: 'Stream address', type: 'url', hint: 'Its WebSocket stream (ws:// or wss://); leave empty without one.' },
      ...keyAndSecret('API key', 'API secret', false),
    ],
  },
  binance: {
    title: 'Binance',
    about: 'A Binance spot account, through its API key.',
    fields: keyAndSecret('API key', 'API secret', true),
  },
  coinbase: {
    title: 'Coinbase',
    about: 'A Coinbase Advanced Trade account, through its API key.',
    fields: keyAndSecret('API key name', 'Private key', true, 'The key\'s EC private key: the PEM text with its line breaks written as \\n, or the PEM text in Base64.'),
  },
};

export const TYPES = ['custom', 'binance', 'coinbase', 'paper'];
const TITLES = { ...Object.fromEntries(Object.entries(live).map(([k, v]) => [k, v.title])), paper: 'Paper (simulated trading on real market data)' };

const get = (obj, path) => path.reduce((o, k) => (o && typeof o === 'object' ? o[k] : undefined), obj);
function put(obj, path, value) {
  let o = obj;
  for (const k of path.slice(0, -1)) {
    if (!o[k] || typeof o[k] !== 'object' || Array.isArray(o[k])) o[k] = {};
    o = o[k];
  }
  if (value === undefined) delete o[path[path.length - 1]];
  else o[path[path.length - 1]] = value;
}

// A form over a scheme; record tells whether secrets may be stored already.
export function exchangeForm({ record = false } = {}) {
  let base = {};
  const typeSelect = h(
    'select',
    { name: 'exchange-type', required: true },
    h('option', { value: '' }, 'Choose the exchange type…'),
    TYPES.map((t) => h('option', { value: t }, TITLES[t])),
  );
  const body = h('div', { class: 'exchange-fields' });
  let inputs = []; // [{path, input, error}]
  const el = h('div', { class: 'exchange-form' }, fieldBox('Exchange type', typeSelect, null, 'type'), body);

  function fieldBox(label, input, hint, path) {
    const error = h('small', { class: 'field-error' });
    if (path) inputs.push({ path, input, error });
    return h('label', { class: 'field' }, h('span', { class: 'label' }, label), input, error, hint ? h('small', { class: 'hint' }, hint) : null);
  }

  function textInput(f, prefix, scheme) {
    const path = [...prefix, ...f.path];
    const value = get(scheme, path);
    const input = h('input', {
      name: path.join('.'),
      type: f.secret ? 'password' : f.type || 'text',
      value: typeof value === 'string' || typeof value === 'number' ? String(value) : '',
      required: f.required && !(f.secret && record),
      autocomplete: f.secret ? 'new-password' : 'off',
      placeholder: f.secret && record ? 'stored; leave empty to keep it' : f.placeholder,
      spellcheck: 'false',
    });
    input.dataset.path = path.join('.');
    if (f.secret) input.dataset.secret = 'yes';
    return fieldBox(f.label, input, f.hint, path.join('.'));
  }

  function liveFields(type, prefix, scheme) {
    return live[type].fields.map((f) => textInput(f, prefix, scheme));
  }

  function positionRow(asset = '', quantity = '') {
    const row = h(
      'div',
      { class: 'position-row' },
      h('input', { 'aria-label': 'asset', name: 'position-asset', value: asset, placeholder: 'asset (USDT)', autocomplete: 'off' }),
      h('input', { 'aria-label': 'quantity', name: 'position-quantity', value: quantity, placeholder: 'quantity', inputmode: 'decimal', autocomplete: 'off' }),
      h('button', { type: 'button', class: 'small', onclick: () => row.remove() }, 'Remove'),
    );
    return row;
  }

  function paperFields(scheme) {
    const cash = [
      textInput({ path: ['cash', 'asset'], label: 'Cash asset', placeholder: 'USDT' }, [], scheme),
      textInput({ path: ['cash', 'quantity'], label: 'Cash quantity', placeholder: '10000' }, [], scheme),
    ];
    const rows = h('div', { class: 'positions' });
    const positions = get(scheme, ['positions']);
    if (positions && typeof positions === 'object') {
      for (const [asset, p] of Object.entries(positions)) rows.append(positionRow(asset, p && p.quantity !== undefined ? String(p.quantity) : ''));
    }
    const positionsError = h('small', { class: 'field-error' });
    inputs.push({ path: 'positions', input: rows, error: positionsError });
    const sourceType = h(
      'select',
      { name: 'source-type' },
      h('option', { value: '' }, 'Choose where the market data comes from…'),
      Object.keys(live).map((t) => h('option', { value: t }, live[t].title)),
    );
    const sourceFields = h('div', { class: 'source-fields' });
    const renderSource = (s) => {
      inputs = inputs.filter((i) => !i.path.startsWith('source.'));
      clear(sourceFields, sourceType.value ? liveFields(sourceType.value, ['source'], s) : null);
    };
    const initial = get(scheme, ['source', 'type']);
    sourceType.value = live[initial] ? initial : '';
    sourceType.addEventListener('change', () => {
      base.source = { type: sourceType.value };
      renderSource(base);
    });
    const sourceBox = fieldBox('Market data from', sourceType, 'Prices and candles come from this exchange; orders never reach it.', 'source.type');
    renderSource(scheme);
    return [
      h('div', { class: 'row' }, cash),
      h(
        'div',
        { class: 'field' },
        h('span', { class: 'label' }, 'Positions to start with'),
        rows,
        positionsError,
        h('button', { type: 'button', class: 'small', onclick: () => rows.append(positionRow()) }, 'Add position'),
      ),
      h('fieldset', { class: 'source' }, h('legend', null, 'Source'), sourceBox, sourceFields),
    ];
  }

  function render(scheme) {
    const type = typeSelect.value;
    inputs = inputs.filter((i) => i.path === 'type');
    if (!type) {
      clear(body, h('p', { class: 'muted' }, 'Choose the type first: the form then asks for exactly what that type needs.'));
      return;
    }
    clear(
      body,
      h('p', { class: 'muted' }, type === 'paper' ? 'Trades without money: orders fill at once against the balances below, which start afresh whenever the engine starts.' : live[type].about),
      type === 'paper' ? paperFields(scheme) : liveFields(type, [], scheme),
      h('p', { class: 'secret-note', role: 'note' }, SECRET_NOTE),
    );
  }

  typeSelect.addEventListener('change', () => {
    base = { type: typeSelect.value };
    render(base);
  });

  return {
    el,
    // Shows a scheme; false (and nothing changed) when the form cannot show
    // its type.
    setScheme(scheme) {
      const type = scheme && typeof scheme === 'object' ? scheme.type : undefined;
      if (type !== undefined && type !== '' && !TYPES.includes(type)) return false;
      base = scheme && typeof scheme === 'object' ? JSON.parse(JSON.stringify(scheme)) : {};
      typeSelect.value = TYPES.includes(type) ? type : '';
      render(base);
      return true;
    },
    // The scheme as the form has it; empty inputs leave their members out.
    scheme() {
      const out = JSON.parse(JSON.stringify(base));
      if (typeSelect.value) out.type = typeSelect.value;
      else delete out.type;
      for (const { path, input } of inputs) {
        if (path === 'type' || path === 'positions' || !(input instanceof HTMLInputElement)) continue;
        const v = input.value.trim();
        put(out, path.split('.'), v === '' ? undefined : v);
      }
      if (out.type === 'paper') {
        const rows = [...body.querySelectorAll('.position-row')];
        const positions = {};
        for (const r of rows) {
          const [asset, quantity] = [...r.querySelectorAll('input')].map((i) => i.value.trim());
          if (asset) positions[asset.toUpperCase()] = { quantity: quantity || '0' };
        }
        out.positions = positions;
        const sourceType = body.querySelector('select[name=source-type]');
        if (sourceType && sourceType.value) put(out, ['source', 'type'], sourceType.value);
      }
      return out;
    },
    // Puts the server's field errors beside their inputs; the ones no input
    // stands for are returned.
    showErrors(errors) {
      for (const i of inputs) i.error.textContent = '';
      const left = [];
      let first = null;
      for (const e of flattenErrors(errors)) {
        // The nearest input at or above the error's path.
        let target = null;
        for (let k = e.path.length; k > 0 && !target; k--) {
          const p = e.path.slice(0, k).join('.');
          target = inputs.find((i) => i.path === p) || null;
        }
        if (!target) {
          left.push(e);
          continue;
        }
        target.error.textContent = target.error.textContent ? `${target.error.textContent}; ${e.message}` : e.message;
        if (!first) first = target.input;
      }
      if (first && typeof first.focus === 'function') first.focus();
      return left;
    },
    clearErrors() {
      for (const i of inputs) i.error.textContent = '';
    },
  };
}

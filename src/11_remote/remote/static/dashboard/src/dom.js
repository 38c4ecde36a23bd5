// A few DOM helpers: element building, dialogs, notices and the shared
// table, pager and error views. Text always goes in as text nodes, never
// as markup, so nothing the server or a user typed is read as HTML.

export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'value') el.value = v;
      else if (k === 'checked') el.checked = !!v;
      else if (v === true) el.setAttribute(k, '');
      else el.setAttribute(k, String(v));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

export function clear(el, ...children) {
  // A live list is rebuilt while someone may be on one of its rows with the
  // keyboard: the row at the same place takes the focus back, so Tab and
  // Enter keep working between updates.
  const rows = () => [...el.querySelectorAll('tr[tabindex]')];
  const active = document.activeElement;
  const at = active && el.contains(active) ? rows().indexOf(active) : -1;
  el.replaceChildren();
  append(el, children);
  if (at >= 0) rows()[at]?.focus();
  return el;
}

// A notice line for an API error: a 403 says plainly that the permission is
// missing.
export function errorText(err) {
  if (!err) return '';
  if (err.status === 403 && err.message === 'not permitted') {
    return 'Not permitted: your user lacks the permission for this.';
  }
  const msg = err.message || String(err);
  return err.status ? `${msg} (${err.status})` : msg;
}

export function errorBox(err) {
  return h('div', { class: 'notice error', role: 'alert' }, errorText(err));
}

let toastHost = null;
export function toast(text, kind = 'info') {
  if (!toastHost) {
    toastHost = h('div', { class: 'toasts', 'aria-live': 'polite' });
    document.body.appendChild(toastHost);
  }
  const t = h('div', { class: `toast ${kind}` }, text);
  toastHost.appendChild(t);
  setTimeout(() => t.remove(), kind === 'error' ? 7000 : 3500);
}

// A modal dialog; resolves with what the dialog's buttons pass to close().
export function dialog(title, build, { wide = false } = {}) {
  return new Promise((resolve) => {
    const overlay = h('div', { class: 'overlay' });
    const box = h('div', { class: `dialog${wide ? ' wide' : ''}`, role: 'dialog', 'aria-modal': 'true', 'aria-label': title });
    // The focus moves into the dialog, stays there while it is open (Tab
    // cycles through its controls) and goes back where it was afterwards.
    const opener = document.activeElement;
    const close = (value) => {
      overlay.remove();
      document.removeEventListener('keydown', onKey, true);
      if (opener && typeof opener.focus === 'function' && opener.isConnected) opener.focus();
      resolve(value);
    };
    const focusable = () =>
      [...box.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])')].filter((n) => !n.disabled && n.offsetParent !== null);
    const onKey = (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        close(undefined);
        return;
      }
      if (e.key !== 'Tab') return;
      const items = focusable();
      if (!items.length) {
        e.preventDefault();
        box.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const inside = box.contains(document.activeElement);
      if (e.shiftKey && (document.activeElement === first || !inside)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (document.activeElement === last || !inside)) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey, true);
    box.tabIndex = -1;
    box.append(h('h2', null, title), build(close));
    overlay.appendChild(box);
    overlay.addEventListener('mousedown', (e) => {
      if (e.target === overlay) close(undefined);
    });
    document.body.appendChild(overlay);
    const focus = box.querySelector('[autofocus], input, textarea, select, button.primary, button.danger, button');
    (focus || box).focus();
  });
}

export function confirmDialog(title, body, { confirm = 'Confirm', danger = false } = {}) {
  return dialog(title, (close) =>
    h(
      'div',
      null,
      h('div', { class: 'dialog-body' }, body),
      h(
        'div',
        { class: 'actions' },
        h('button', { type: 'button', onclick: () => close(false) }, 'Cancel'),
        h('button', { type: 'button', class: danger ? 'danger' : 'primary', onclick: () => close(true) }, confirm),
      ),
    ),
  ).then((v) => v === true);
}

// A table of records: columns are {title, cell(record) -> node|text, class}.
// compact: on a phone each record takes a few lines, its cells side by side.
export function table(columns, records, { empty = 'Nothing to show.', onRow, compact = false } = {}) {
  if (!records || records.length === 0) return h('p', { class: 'muted empty' }, empty);
  return h(
    'div',
    { class: compact ? 'table-wrap compact' : 'table-wrap' },
    h(
      'table',
      null,
      h('thead', null, h('tr', null, columns.map((c) => h('th', { class: c.class }, c.title)))),
      h(
        'tbody',
        null,
        records.map((r) =>
          h(
            'tr',
            onRow
              ? {
                  class: 'clickable',
                  tabindex: '0',
                  onclick: () => onRow(r),
                  onkeydown: (e) => {
                    if (e.key === 'Enter' && e.target === e.currentTarget) onRow(r);
                  },
                }
              : null,
            columns.map((c) => h('td', { class: c.class, 'data-label': c.title }, c.cell(r))),
          ),
        ),
      ),
    ),
  );
}

// Page navigation for the server's paged lists ("page_count").
export function pager(page, pageCount, go) {
  const count = Math.max(pageCount || 0, 1);
  return h(
    'nav',
    { class: 'pager', 'aria-label': 'pages' },
    h('button', { type: 'button', disabled: page <= 1, onclick: () => go(page - 1) }, '‹ Previous'),
    h('span', null, `Page ${page} of ${count}`),
    h('button', { type: 'button', disabled: page >= count, onclick: () => go(page + 1) }, 'Next ›'),
  );
}

export function badge(text, kind = '') {
  return h('span', { class: `badge ${kind}` }, text);
}

export function field(label, input, hint) {
  return h('label', { class: 'field' }, h('span', { class: 'label' }, label), input, hint ? h('small', { class: 'hint' }, hint) : null);
}

// A row of list filters: a labelled input per [label, input] pair, an Apply
// button and any extra elements; submitting calls apply.
export function filterForm(apply, fields, ...extra) {
  return h(
    'form',
    {
      class: 'filters',
      onsubmit: (e) => {
        e.preventDefault();
        apply();
      },
    },
    ...fields.map(([label, input]) => h('label', { class: 'field inline' }, h('span', { class: 'label' }, label), input)),
    h('button', { type: 'submit' }, 'Apply'),
    ...extra,
  );
}

export function card(title, ...children) {
  return h('section', { class: 'card' }, title ? h('h3', null, title) : null, ...children);
}

export function download(fileName, text, type = 'application/json') {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = h('a', { href: url, download: fileName });
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function pickFile(accept) {
  return new Promise((resolve) => {
    // hidden, not an inline style: the page's content security policy has no
    // 'unsafe-inline'.
    const input = h('input', { type: 'file', accept, hidden: true });
    input.addEventListener('change', () => {
      resolve(input.files && input.files[0] ? input.files[0] : null);
      input.remove();
    });
    document.body.appendChild(input);
    input.click();
  });
}

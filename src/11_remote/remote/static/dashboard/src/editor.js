// A JSON text editor with line numbers that shows field errors beside the
// lines they are about, and syntax errors before anything is sent.

import { h, clear } from './dom.js';
import { placeErrors, jsonSyntaxError } from './jsonpos.js';

export function jsonEditor({ value = '', rows = 22, label = 'JSON' } = {}) {
  const gutter = h('div', { class: 'gutter', 'aria-hidden': 'true' });
  const area = h('textarea', { class: 'code', rows, spellcheck: 'false', 'aria-label': label, wrap: 'off' });
  area.value = value;
  const list = h('ul', { class: 'field-errors' });
  let marks = new Map();

  const renderGutter = () => {
    const lines = area.value.split('\n').length;
    const frag = [];
    for (let i = 1; i <= lines; i++) {
      const msg = marks.get(i);
      frag.push(h('div', { class: msg ? 'ln bad' : 'ln', title: msg || undefined }, String(i)));
    }
    clear(gutter, frag);
    gutter.scrollTop = area.scrollTop;
  };
  area.addEventListener('input', renderGutter);
  area.addEventListener('scroll', () => {
    gutter.scrollTop = area.scrollTop;
  });

  const goToLine = (line) => {
    const lines = area.value.split('\n');
    let pos = 0;
    for (let i = 0; i < line - 1 && i < lines.length; i++) pos += lines[i].length + 1;
    area.focus();
    area.setSelectionRange(pos, pos + (lines[line - 1] || '').length);
    const lh = parseFloat(getComputedStyle(area).lineHeight) || 18;
    area.scrollTop = Math.max(0, (line - 4) * lh);
  };

  const setErrors = (items) => {
    marks = new Map();
    for (const it of items) {
      const prev = marks.get(it.line);
      marks.set(it.line, prev ? `${prev}; ${it.text}` : it.text);
    }
    clear(
      list,
      items.map((it) =>
        h(
          'li',
          null,
          h('button', { type: 'button', class: 'link', onclick: () => goToLine(it.line) }, `line ${it.line}`),
          ' ',
          h('code', null, it.path || ''),
          ' ',
          it.message,
        ),
      ),
    );
    renderGutter();
  };

  const el = h('div', { class: 'editor' }, h('div', { class: 'editor-body' }, gutter, area), list);
  renderGutter();

  return {
    el,
    get value() {
      return area.value;
    },
    set value(v) {
      area.value = v;
      renderGutter();
    },
    // Parses the text; on a syntax error marks its line and returns undefined.
    parse() {
      const bad = jsonSyntaxError(area.value);
      if (bad) {
        setErrors([{ line: bad.line || 1, path: '', message: `not valid JSON: ${bad.message}`, text: 'not valid JSON' }]);
        return undefined;
      }
      setErrors([]);
      return JSON.parse(area.value);
    },
    // Shows the server's nested field errors; basePath is where the edited
    // text sits in the errors' own tree (the scheme's errors for a scheme).
    showFieldErrors(errors, basePath = []) {
      const placed = placeErrors(area.value, errors, basePath).map((e) => ({
        line: e.line,
        path: e.path.join('.'),
        message: e.message,
        text: `${e.path.join('.')}: ${e.message}`,
      }));
      setErrors(placed);
      if (placed.length) goToLine(placed[0].line);
      return placed.length;
    },
    clearErrors: () => setErrors([]),
    // Puts text where the cursor was last (the selection is kept while the
    // editor has no focus), indented like the cursor's line, and selects it.
    insert(text) {
      const start = area.selectionStart;
      const end = area.selectionEnd;
      const lineStart = area.value.lastIndexOf('\n', start - 1) + 1;
      const indent = /^[ \t]*/.exec(area.value.slice(lineStart))[0];
      const placed = text.split('\n').join(`\n${indent}`);
      area.setRangeText(placed, start, end, 'select');
      area.focus();
      renderGutter();
    },
  };
}

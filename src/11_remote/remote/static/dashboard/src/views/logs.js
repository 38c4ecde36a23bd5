// Logs: the stored records with level and text filters and pages; the
// first page follows the log topic live unless paused.

import { h, clear, badge, errorBox, pager, filterForm } from '../dom.js';
import { Topics } from '../topics.js';
import { formatTime, levelName, LogLevels } from '../format.js';

const levelKind = { debug: 'muted', info: 'info', warn: 'warn', error: 'bad' };

export function logMatches(record, { level, text }) {
  if (level && levelName(record.level) !== level) return false;
  if (text && !String(record.message || '').toLowerCase().includes(text.toLowerCase())) return false;
  return true;
}

function metaText(meta) {
  if (!meta || typeof meta !== 'object') return '';
  return Object.entries(meta)
    .map(([k, v]) => `${k}=${typeof v === 'object' ? JSON.stringify(v) : v}`)
    .join('  ');
}

export function logsView(ctx, el) {
  const subs = [];
  let page = 1;
  const limit = 50;
  let rows = [];
  let pageCount = 1;
  let paused = false;
  const level = h('select', null, h('option', { value: '' }, 'all levels'), LogLevels.map((l) => h('option', { value: l }, l)));
  const text = h('input', { type: 'search', placeholder: 'message contains…' });
  const pause = h('button', { type: 'button' }, 'Pause');
  const live = h('span', { class: 'live-dot' });
  const body = h('div', { class: 'logs' });
  pause.addEventListener('click', () => {
    paused = !paused;
    pause.textContent = paused ? 'Resume' : 'Pause';
    live.classList.toggle('paused', paused);
    if (!paused && page === 1) load();
  });
  el.append(
    h('div', { class: 'page-head' }, h('h1', null, 'Logs'), h('span', { class: 'muted small' }, live, ' live on the first page')),
    filterForm(
      () => {
        page = 1;
        load();
      },
      [['Level', level], ['Message', text]],
      pause,
    ),
    body,
  );

  function render() {
    clear(
      body,
      rows.length === 0
        ? h('p', { class: 'muted empty' }, 'No log records match.')
        : h(
            'ol',
            { class: 'log-list' },
            rows.map((r) =>
              h(
                'li',
                { class: `log ${levelName(r.level)}` },
                h('time', null, formatTime(r.created_at)),
                badge(levelName(r.level), levelKind[levelName(r.level)]),
                h('span', { class: 'msg' }, r.message),
                r.metadata ? h('span', { class: 'meta' }, metaText(r.metadata)) : null,
              ),
            ),
          ),
      pager(page, pageCount, (p) => {
        page = p;
        load();
      }),
    );
  }

  async function load() {
    try {
      const res = await ctx.api.logs({ limit, page, filters: { 'level-eq': level.value, 'message-includes': text.value } });
      rows = res.logs;
      pageCount = res.page_count;
      render();
    } catch (err) {
      clear(body, errorBox(err));
    }
  }
  load();
  subs.push(
    ctx.feed.subscribe(Topics.logs, (r) => {
      if (paused || page !== 1 || !logMatches(r, { level: level.value, text: text.value })) return;
      if (rows.some((x) => x.id === r.id)) return;
      rows = [r, ...rows].slice(0, limit);
      render();
    }),
  );
  return () => subs.forEach((f) => f());
}

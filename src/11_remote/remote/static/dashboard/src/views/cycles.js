// Cycles: the stored list with filters and pages, updated when a cycle
// completes, and one cycle's report with a verdict for every strategy,
// tool and outcome.

import { h, clear, card, badge, errorBox, table, pager, filterForm } from '../dom.js';
import { Topics } from '../topics.js';
import { formatTime, relativeTime, humanDuration, formatDecimal, idTime, plural } from '../format.js';
import { summarizeCycleReport, Verdict } from '../report.js';

const verdictLabel = {
  [Verdict.permitted]: ['permitted', 'good'],
  [Verdict.notPermitted]: ['not permitted', 'muted'],
  [Verdict.interrupted]: ['interrupted', 'warn'],
  [Verdict.failed]: ['failed', 'bad'],
};

export function verdictBadge(v, text) {
  const [label, kind] = verdictLabel[v] || [v, ''];
  return badge(text || label, `verdict ${kind}`);
}

export function cycleSummaryBadges(summary) {
  const { totals } = summary;
  const out = [];
  if (totals.permitted) out.push(badge(`${totals.permitted} permitted`, 'good'));
  if (totals.notPermitted) out.push(badge(`${totals.notPermitted} not permitted`, 'muted'));
  if (totals.interrupted) out.push(badge(`${totals.interrupted} interrupted`, 'warn'));
  if (totals.failedNodes) out.push(badge(`${totals.failedNodes} failed`, 'bad'));
  if (!out.length) out.push(h('span', { class: 'muted' }, 'no symbol ran'));
  return h('span', { class: 'badges' }, out);
}

// Cycle numbers start again with each session: a session is shown by when
// it started, to the second (sessions a few seconds apart read apart), its
// id on hover.
export function sessionCell(id) {
  const started = idTime(id);
  return h('span', { class: 'session', title: `session ${id}` }, started ? `from ${formatTime(started.toISOString())}` : h('code', { class: 'small' }, id));
}

// Follows the newest cycles of a list as cycles complete: a completion
// fetches the one new cycle (the list query's first of one, whose
// page_count is the number of matching cycles), not the whole page; only
// when more completed meanwhile is the page fetched again. fetchPage(n):
// the list's query with limit n; onChange(cycles, total) draws; total is
// null when unknown.
export function followNewest({ fetchPage, limit, onChange, alive = () => true }) {
  let rows = [];
  let pending = 0;
  let busy = false;
  const full = async () => {
    const res = await fetchPage(limit);
    if (!alive()) return;
    rows = res.cycles || [];
    onChange(rows, null, res.page_count);
  };
  const step = async () => {
    if (busy || !pending) return;
    busy = true;
    const n = pending;
    pending = 0;
    try {
      if (n > 1) await full();
      else {
        const res = await fetchPage(1);
        if (!alive()) return;
        const fresh = (res.cycles || []).filter((c) => !rows.some((r) => r.id === c.id));
        rows = [...fresh, ...rows].slice(0, limit);
        onChange(rows, res.page_count, null);
      }
    } catch {
      /* the next completion tries again */
      pending += n;
    } finally {
      busy = false;
    }
    if (pending && alive()) step();
  };
  return {
    set(list) {
      rows = list || [];
      pending = 0;
    },
    completed() {
      pending++;
      step();
    },
  };
}

export function cyclesView(ctx, el) {
  const subs = [];
  let alive = true;
  let page = 1;
  const limit = 20;
  const number = h('input', { type: 'number', min: '1', placeholder: 'any', class: 'narrow' });
  const sessionId = h('input', { placeholder: 'any session', class: 'mono' });
  const sort = h('select', null, h('option', { value: 'completed_at' }, 'Completed, newest first'), h('option', { value: 'started_at' }, 'Started, newest first'));
  const body = h('div', null);
  const live = h('span', { class: 'muted small' });
  const filters = filterForm(
    () => {
      page = 1;
      load();
    },
    [['Number', number], ['Session', sessionId], ['Order', sort]],
  );
  el.append(h('div', { class: 'page-head' }, h('h1', null, 'Cycles'), live), filters, body);

  const query = (n, p = page) => ({
    limit: n,
    page: p,
    filters: { 'number-eq': number.value, 'session-id-eq': sessionId.value },
    sort: [{ key: sort.value.replace('_', '-'), asc: false }],
  });
  let pageCount = 1;
  const follow = followNewest({
    fetchPage: (n) => ctx.api.cycles(query(n, 1)),
    limit,
    alive: () => alive && page === 1,
    onChange: (rows, total, count) => {
      pageCount = total !== null ? Math.max(1, Math.ceil(total / limit)) : count;
      draw(rows);
    },
  });
  async function load() {
    try {
      const res = await ctx.api.cycles(query(limit));
      if (!alive) return;
      pageCount = res.page_count;
      follow.set(res.cycles);
      draw(res.cycles);
    } catch (err) {
      if (alive) clear(body, errorBox(err));
    }
  }
  function draw(cycles) {
    clear(
      body,
      table(
        [
          { title: 'Cycle', cell: (c) => h('a', { href: `#/cycles/${c.id}` }, `#${c.number}`) },
          { title: 'Session', cell: (c) => sessionCell(c.session_id) },
          { title: 'Started', cell: (c) => formatTime(c.started_at) },
          { title: 'Took', cell: (c) => humanDuration(new Date(c.completed_at) - new Date(c.started_at)) },
          { title: 'Strategies', cell: (c) => cycleSummaryBadges(summarizeCycleReport(c.report)) },
        ],
        cycles,
        { empty: 'No cycles match.', onRow: (c) => ctx.navigate(`cycles/${c.id}`) },
      ),
      pager(page, pageCount, (p) => {
        page = p;
        load();
      }),
    );
  }
  load();
  subs.push(
    ctx.feed.subscribe(Topics.cycleCompletion, (p) => {
      live.textContent = `cycle #${p.number} completed ${formatTime(p.completed_at)}`;
      if (page === 1) follow.completed();
    }),
  );
  return () => {
    alive = false;
    subs.forEach((f) => f());
  };
}

function nodeDetails(report) {
  if (!report || typeof report !== 'object') return null;
  if (report.error) return h('span', { class: 'err-text' }, report.error);
  const bits = [];
  if (report.value !== undefined) bits.push(`value ${formatDecimal(report.value)}`);
  const c = report.condition;
  if (c && typeof c === 'object') {
    if (c.target !== undefined) bits.push(`target ${formatDecimal(c.target)}`);
    if (c.value !== undefined && report.value === undefined) bits.push(`value ${formatDecimal(c.value)}`);
  }
  if (report.matches !== undefined) bits.push(plural(Array.isArray(report.matches) ? report.matches.length : report.matches, 'match', 'matches'));
  if (report.id !== undefined) bits.push(`order ${report.id}`);
  if (report.quantity !== undefined) bits.push(`quantity ${formatDecimal(report.quantity)}`);
  if (report.price !== undefined) bits.push(`price ${formatDecimal(report.price)}`);
  if (report.valid_until !== undefined) bits.push(`valid until ${formatTime(report.valid_until)}`);
  return bits.length ? h('span', { class: 'muted' }, bits.join(' · ')) : null;
}

// tools: the nodes are tools (a permitted tool "permits", an outcome that
// ran is "done").
export function nodeList(title, nodes, { tools = title === 'Tools' } = {}) {
  if (!nodes.length) return null;
  return h(
    'div',
    { class: 'nodes' },
    h('h5', null, title),
    h(
      'ol',
      null,
      nodes.map((n) =>
        h(
          'li',
          { class: `node ${n.verdict}` },
          verdictBadge(n.verdict, n.verdict === Verdict.permitted && tools ? 'permits' : n.verdict === Verdict.notPermitted ? 'refuses' : n.verdict === Verdict.permitted ? 'done' : undefined),
          ' ',
          h('strong', null, n.type || '?'),
          ' ',
          nodeDetails(n.report),
          n.report && Array.isArray(n.report.tools)
            ? nodeList(
                'Inner tools',
                n.report.tools.map((t) => ({ type: t.type, verdict: t.error ? Verdict.failed : t.permit ? Verdict.permitted : Verdict.notPermitted, report: t })),
                { tools: true },
              )
            : null,
        ),
      ),
    ),
  );
}

export function cycleView(ctx, el, id) {
  el.append(h('p', null, h('a', { href: '#/cycles' }, '‹ All cycles')));
  const body = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  el.append(body);
  ctx.api
    .cycle(id)
    .then((c) => {
      const summary = summarizeCycleReport(c.report);
      const snap = c.report && c.report.snapshot;
      const bySymbol = new Map();
      for (const row of summary.rows) {
        if (!bySymbol.has(row.symbol)) bySymbol.set(row.symbol, []);
        bySymbol.get(row.symbol).push(row);
      }
      clear(
        body,
        h('div', { class: 'page-head' }, h('h1', null, `Cycle #${c.number}`), cycleSummaryBadges(summary)),
        card(
          null,
          h(
            'dl',
            { class: 'facts' },
            h('dt', null, 'Started'),
            h('dd', null, formatTime(c.started_at)),
            h('dt', null, 'Completed'),
            h('dd', null, `${formatTime(c.completed_at)} (${humanDuration(new Date(c.completed_at) - new Date(c.started_at))})`),
            h('dt', null, 'Session'),
            h('dd', null, h('code', null, c.session_id)),
            h('dt', null, 'Configuration'),
            h('dd', null, snap && snap.config ? snap.config.name : '—'),
            h('dt', null, 'Build'),
            h('dd', null, c.report && c.report.build_info ? `${c.report.build_info.name || ''} ${c.report.build_info.version || ''}` : '—'),
          ),
        ),
        bySymbol.size === 0 ? h('p', { class: 'muted' }, 'No symbol ran in this cycle.') : null,
        [...bySymbol.entries()].map(([symbol, rows]) =>
          card(
            symbol,
            rows.map((r) =>
              h(
                'div',
                { class: 'strategy-run' },
                h('div', { class: 'strategy-head' }, verdictBadge(r.verdict), ' ', h('strong', null, r.strategy), r.completedAt ? h('span', { class: 'muted small' }, ` took ${humanDuration(new Date(r.completedAt) - new Date(r.startedAt))}${r.candleCount !== null ? `, ${plural(r.candleCount, 'candle', 'candles')}` : ', candles unavailable'}`) : null),
                r.verdict === Verdict.interrupted && !r.tools.length ? h('p', { class: 'muted small' }, 'The run was cut short (time-out or hard stop).') : null,
                nodeList('Tools', r.tools),
                nodeList('Outcomes', r.outcomes),
              ),
            ),
          ),
        ),
        h('details', { class: 'raw' }, h('summary', null, 'Report as JSON'), h('pre', { class: 'code' }, JSON.stringify(c.report, null, 2))),
      );
    })
    .catch((err) => clear(body, errorBox(err)));
}

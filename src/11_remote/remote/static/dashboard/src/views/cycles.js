// Cycles: the stored list with filters and pages, updated when a cycle
// completes, and one cycle's report with a verdict for every strategy,
// tool and outcome.

import { h, clear, card, badge, errorBox, table, pager, filterForm } from '../dom.js';
import { Topics } from '../topics.js';
import { formatTime, relativeTime, humanDuration, formatDecimal, idTime } from '../format.js';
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
// it started, its id on hover.
function sessionCell(id) {
  const started = idTime(id);
  return h('span', { class: 'session', title: `session ${id}` }, started ? `from ${formatTime(started.toISOString(), { withSeconds: false })}` : h('code', { class: 'small' }, id));
}

export function cyclesView(ctx, el) {
  const subs = [];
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

  async function load() {
    try {
      const res = await ctx.api.cycles({
        limit,
        page,
        filters: { 'number-eq': number.value, 'session-id-eq': sessionId.value },
        sort: [{ key: sort.value.replace('_', '-'), asc: false }],
      });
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
          res.cycles,
          { empty: 'No cycles match.', onRow: (c) => ctx.navigate(`cycles/${c.id}`) },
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
  subs.push(
    ctx.feed.subscribe(Topics.cycleCompletion, (p) => {
      live.textContent = `cycle #${p.number} completed ${formatTime(p.completed_at)}`;
      if (page === 1) load();
    }),
  );
  return () => subs.forEach((f) => f());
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
  if (report.matches !== undefined) bits.push(`${Array.isArray(report.matches) ? report.matches.length : report.matches} matches`);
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
                h('div', { class: 'strategy-head' }, verdictBadge(r.verdict), ' ', h('strong', null, r.strategy), r.completedAt ? h('span', { class: 'muted small' }, ` took ${humanDuration(new Date(r.completedAt) - new Date(r.startedAt))}${r.candleCount !== null ? `, ${r.candleCount} candles` : ', candles unavailable'}`) : null),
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

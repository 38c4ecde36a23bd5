// Back-test: run one strategy over past frames on the active exchange and
// show each frame's verdict over the candles it was judged on.

import { h, clear, card, errorBox, errorText, field, table } from '../dom.js';
import { jsonEditor } from '../editor.js';
import { frameMarkers, Verdict } from '../report.js';
import { verdictBadge, nodeList } from './cycles.js';
import { toolVerdict } from '../report.js';
import { formatTime, plural } from '../format.js';

const exampleStrategy = {
  candle_interval: '1hour',
  timeout: '0s',
  tools: [
    {
      type: 'sma',
      length: 9,
      offset: 0,
      field: 'close',
      condition: { type: 'constant', operator: 'greater-than', target: '0' },
    },
  ],
  outcomes: [{ type: 'order-placer', percent: true, quantity: '10', side: 'buy', price: 'ask' }],
};

const markerStyle = {
  [Verdict.permitted]: { color: '#16a34a', shape: 'arrowUp', position: 'belowBar', text: '✓' },
  [Verdict.notPermitted]: { color: '#94a3b8', shape: 'circle', position: 'aboveBar', text: '' },
  [Verdict.interrupted]: { color: '#d97706', shape: 'square', position: 'aboveBar', text: '!' },
  [Verdict.failed]: { color: '#dc2626', shape: 'square', position: 'aboveBar', text: '✗' },
};

function localInputValue(d) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function backtestView(ctx, el) {
  let chart = null;
  const symbol = h('input', { name: 'symbol', value: 'BTC_USDT', required: true, list: 'bt-symbols', autocomplete: 'off' });
  const symbols = h('datalist', { id: 'bt-symbols' });
  const endTime = h('input', { name: 'end_time', type: 'datetime-local', value: localInputValue(new Date()), required: true });
  const frames = h('input', { name: 'frames', type: 'number', min: '1', max: '1000', value: '30', required: true, class: 'narrow' });
  const strategyPick = h('select', { name: 'from' }, h('option', { value: '' }, 'example'));
  const editor = jsonEditor({ value: JSON.stringify(exampleStrategy, null, 2), rows: 18, label: 'strategy' });
  const message = h('div', { class: 'form-message', role: 'alert' });
  const run = h('button', { type: 'submit', class: 'primary' }, 'Run back-test');
  const result = h('div', null);
  const strategies = new Map();

  if (ctx.can('exchange-live-data-read')) {
    ctx.api.symbols().then((list) => clear(symbols, [...list].sort().map((s) => h('option', { value: s }))), () => {});
  }
  // Strategies of stored engine configurations can be tried as they are.
  ctx.api
    .engineConfigs({ limit: 50, page: 1 })
    .then((res) => {
      for (const c of res.configs) {
        for (const [name, s] of Object.entries((c.scheme && c.scheme.strategies) || {})) {
          const key = `${c.name} / ${name}`;
          strategies.set(key, s);
          strategyPick.append(h('option', { value: key }, key));
        }
      }
    })
    .catch(() => {});
  strategyPick.addEventListener('change', () => {
    const s = strategies.get(strategyPick.value) || exampleStrategy;
    editor.value = JSON.stringify(s, null, 2);
    editor.clearErrors();
  });

  const form = h(
    'form',
    {
      class: 'backtest-form',
      onsubmit: async (e) => {
        e.preventDefault();
        message.textContent = '';
        const strategy = editor.parse();
        if (strategy === undefined) {
          message.textContent = 'The strategy is not valid JSON; see the marked line.';
          return;
        }
        const end = new Date(endTime.value);
        const body = { symbol: symbol.value.trim().toUpperCase(), end_time: end.toISOString(), frames: Number(frames.value), strategy };
        run.disabled = true;
        run.textContent = 'Running…';
        try {
          const rep = await ctx.api.backtest(body);
          showResult(rep);
        } catch (err) {
          const errors = err.data && err.data.strategy_errors;
          if (errors) {
            const n = editor.showFieldErrors(errors);
            message.textContent = `The strategy is not valid: ${n} field ${n === 1 ? 'error' : 'errors'}, marked below.`;
          } else if (err.message === 'invalid end time') {
            message.textContent = 'The end time must not lie in the future.';
          } else if (err.status === 403 && err.message === 'exchange config not activated') {
            message.textContent = 'No exchange configuration is active: activate one to back-test on its market data.';
          } else message.textContent = errorText(err);
        } finally {
          run.disabled = false;
          run.textContent = 'Run back-test';
        }
      },
    },
    h('div', { class: 'row' }, field('Symbol', h('span', null, symbol, symbols)), field('End time', endTime), field('Frames', frames), field('Start from', strategyPick)),
    field('Strategy (JSON)', editor.el, 'Outcomes never run in a back-test: nothing is traded.'),
    message,
    h('div', { class: 'actions left' }, run),
  );

  let shown = 0; // the result on the page; a chart loaded for an older one is dropped
  let gone = false;
  function showResult(rep) {
    const mine = ++shown;
    if (chart) chart.destroy();
    chart = null;
    const markers = frameMarkers(rep);
    const counts = { [Verdict.permitted]: 0, [Verdict.notPermitted]: 0, [Verdict.interrupted]: 0, [Verdict.failed]: 0 };
    markers.forEach((m) => counts[m.verdict]++);
    const chartBox = h('div', { class: 'chart' });
    const frameRows = markers.map((m) => ({ ...m, frame: rep.frames[m.index] }));
    clear(
      result,
      card(
        'Result',
        h(
          'p',
          { class: 'badges' },
          verdictBadge(Verdict.permitted, counts[Verdict.permitted] === 1 ? '1 frame permits' : `${counts[Verdict.permitted]} frames permit`),
          ' ',
          verdictBadge(Verdict.notPermitted, `${counts[Verdict.notPermitted]} refuse`),
          counts[Verdict.failed] ? verdictBadge(Verdict.failed, `${counts[Verdict.failed]} failed`) : null,
          counts[Verdict.interrupted] ? verdictBadge(Verdict.interrupted, `${counts[Verdict.interrupted]} interrupted`) : null,
          h('span', { class: 'muted small' }, ` ran ${formatTime(rep.started_at)}, ${plural(rep.exchange && rep.exchange.candles ? rep.exchange.candles.length : 0, 'candle', 'candles')}`),
        ),
        rep.exchange && rep.exchange.candles ? chartBox : h('p', { class: 'notice error' }, 'The candles could not be fetched; every frame reports why.'),
        table(
          [
            { title: 'Frame', cell: (r) => String(r.index + 1) },
            { title: 'At', cell: (r) => (r.candle ? formatTime(r.candle.opened_at) : '—') },
            { title: 'Verdict', cell: (r) => verdictBadge(r.verdict, r.verdict === Verdict.permitted ? 'permits' : r.verdict === Verdict.notPermitted ? 'refuses' : undefined) },
            { title: 'Tools', cell: (r) => nodeList('', (r.frame || []).map((t) => ({ type: t.type, verdict: toolVerdict(t), report: t })), { tools: true }) },
          ],
          frameRows,
          { empty: 'No frames.' },
        ),
      ),
    );
    if (rep.exchange && rep.exchange.candles) drawChart(mine, chartBox, rep, markers);
  }

  // The chart library is loaded with the first chart, not with the page.
  async function drawChart(mine, chartBox, rep, markers) {
    const { candleChart, chartTime } = await import('../chart.js');
    if (gone || mine !== shown) return;
    {
      chart = candleChart(chartBox);
      chart.setCandles(rep.exchange.candles);
      const seen = new Set();
      const marks = [];
      for (const m of markers) {
        if (!m.candle) continue;
        const time = chartTime(new Date(m.candle.opened_at).getTime());
        if (seen.has(time)) continue;
        seen.add(time);
        marks.push({ time, ...markerStyle[m.verdict] });
      }
      chart.setMarkers(marks.sort((a, b) => a.time - b.time));
    }
  }

  el.append(h('div', { class: 'page-head' }, h('h1', null, 'Back-test')), card(null, form), result);
  return () => {
    gone = true;
    if (chart) chart.destroy();
  };
}

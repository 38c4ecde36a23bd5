// Live market data of the active exchange: a candle chart per symbol and
// interval that follows its topic, the symbol's ticker, and the positions
// and account data.

import { h, clear, card, errorBox, errorText, table } from '../dom.js';
import { Topics, tickerTopic, candleTopic } from '../topics.js';
import { formatDecimal, intervalName, localZoneName, plural } from '../format.js';

const preferredIntervals = ['1hour', '1h', '15mins', '1min'];
// Candles asked for at first; an exchange that answers fewer per request
// refuses the limit, and the chart asks again for fewer.
const candleLimits = [200, 100, 50, 20];

export async function fetchCandles(api, query, limits = candleLimits) {
  for (let i = 0; ; i++) {
    try {
      return await api.candles({ ...query, limit: limits[i] });
    } catch (err) {
      if (err.status !== 400 || err.message !== 'invalid limit' || i + 1 >= limits.length) throw err;
    }
  }
}

export function marketView(ctx, el) {
  const subs = [];
  let gone = false; // the screen was left
  let chart = null;
  let liveSubs = [];
  const symbolSelect = h('select', { name: 'symbol', 'aria-label': 'symbol' });
  const intervalSelect = h('select', { name: 'interval', 'aria-label': 'interval' });
  const chartBox = h('div', { class: 'chart' });
  const legend = h('div', { class: 'chart-legend mono small', 'aria-live': 'off' });
  const chartNote = h('p', { class: 'muted small' });
  const tickerBox = h('div', { class: 'ticker' });
  const positionsBox = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  const accountBox = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  const body = h('div', null);
  el.append(
    h('div', { class: 'page-head' }, h('h1', null, 'Market'), h('div', { class: 'filters compact' }, symbolSelect, intervalSelect)),
    body,
  );

  const stopLive = () => {
    liveSubs.forEach((f) => f());
    liveSubs = [];
  };

  const renderTicker = (t) => {
    if (!t) {
      clear(tickerBox, h('span', { class: 'muted' }, 'No ticker.'));
      return;
    }
    const up = Number(t.percent_change) >= 0;
    clear(
      tickerBox,
      h('div', { class: 'ticker-main' }, h('span', { class: 'last' }, formatDecimal(t.last)), h('span', { class: `change ${up ? 'up' : 'down'}` }, `${up ? '+' : ''}${formatDecimal(t.percent_change, { maxFraction: 2 })}%`)),
      h('dl', { class: 'facts inline' }, h('dt', null, 'Bid'), h('dd', null, formatDecimal(t.bid)), h('dt', null, 'Ask'), h('dd', null, formatDecimal(t.ask)), h('dt', null, 'Change'), h('dd', null, formatDecimal(t.change)), h('dt', null, 'Volume'), h('dd', null, formatDecimal(t.volume, { maxFraction: 2 }))),
    );
  };

  const show = async () => {
    stopLive();
    const symbol = symbolSelect.value;
    const interval = intervalSelect.value;
    if (!symbol || !interval) return;
    history.replaceState(null, '', `#/market?symbol=${encodeURIComponent(symbol)}&interval=${encodeURIComponent(interval)}`);
    chartNote.textContent = 'Loading candles…';
    try {
      const candles = await fetchCandles(ctx.api, { symbol, interval });
      chart.setCandles(candles);
      chartNote.textContent = `${plural(candles.length, 'candle', 'candles')} of ${symbol} at ${intervalName(interval)}; the last one follows the exchange live. Times in ${localZoneName()}.`;
    } catch (err) {
      chart.setCandles([]);
      chartNote.textContent = errorText(err);
    }
    liveSubs.push(
      ctx.feed.subscribe(candleTopic(symbol, interval), (c) => chart.update(c), (reason) => {
        chartNote.textContent = `Live candles stopped: ${reason}`;
      }),
    );
    try {
      const t = await ctx.api.tickers([symbol]);
      renderTicker(t[symbol]);
    } catch (err) {
      clear(tickerBox, h('span', { class: 'muted' }, errorText(err)));
    }
    liveSubs.push(ctx.feed.subscribe(tickerTopic(symbol), (t) => renderTicker(t)));
  };

  // The stream sends the positions that changed; the fetch sends all.
  let positions = {};
  const renderPositions = (p, merge = false) => {
    positions = merge ? { ...positions, ...(p || {}) } : { ...(p || {}) };
    const p2 = positions;
    const assets = Object.keys(p2).sort();
    clear(positionsBox, table([{ title: 'Asset', cell: (a) => h('strong', null, a) }, { title: 'Quantity', class: 'num', cell: (a) => formatDecimal(p2[a] && p2[a].quantity) }], assets, { empty: 'No positions.' }));
  };
  const renderAccount = (a) => {
    const cash = a && a.cash;
    clear(accountBox, cash ? h('dl', { class: 'facts' }, h('dt', null, 'Cash'), h('dd', null, h('strong', null, formatDecimal(cash.quantity)), ` ${cash.asset || ''}`)) : h('p', { class: 'muted' }, 'No account data.'));
  };

  (async () => {
    let symbols;
    let intervals;
    try {
      [symbols, intervals] = await Promise.all([ctx.api.symbols(), ctx.api.intervals()]);
    } catch (err) {
      clear(body, errorBox(err), err.status === 403 && err.message !== 'not permitted' ? h('p', { class: 'muted' }, 'Activate an exchange configuration to see its market.') : null);
      return;
    }
    const wantSymbol = ctx.query.get('symbol');
    const wantInterval = ctx.query.get('interval');
    symbols = [...symbols].sort();
    clear(symbolSelect, symbols.map((s) => h('option', { value: s }, s)));
    clear(intervalSelect, intervals.map((i) => h('option', { value: i }, intervalName(i))));
    if (wantSymbol && symbols.includes(wantSymbol)) symbolSelect.value = wantSymbol;
    else if (symbols.includes('BTC_USDT')) symbolSelect.value = 'BTC_USDT';
    if (wantInterval && intervals.includes(wantInterval)) intervalSelect.value = wantInterval;
    else {
      const pref = preferredIntervals.find((i) => intervals.includes(i));
      if (pref) intervalSelect.value = pref;
    }
    clear(
      body,
      h('div', { class: 'grid market' }, card(null, tickerBox, legend, chartBox, chartNote), h('div', { class: 'stack' }, card('Account', accountBox), card('Positions', positionsBox))),
    );
    // The chart library is loaded with the first chart, not with the page.
    const { candleChart } = await import('../chart.js');
    if (gone) return;
    chart = candleChart(chartBox, { legend });
    symbolSelect.addEventListener('change', show);
    intervalSelect.addEventListener('change', show);
    show();
    ctx.api.positions().then((p) => renderPositions(p), (err) => clear(positionsBox, errorBox(err)));
    ctx.api.account().then(renderAccount, (err) => clear(accountBox, errorBox(err)));
    subs.push(ctx.feed.subscribe(Topics.positions, (p) => renderPositions(p, true)), ctx.feed.subscribe(Topics.account, (a) => renderAccount(a)));
  })();

  return () => {
    gone = true;
    stopLive();
    subs.forEach((f) => f());
    if (chart) chart.destroy();
  };
}

// Orders recorded by order tracking: filters, pages, live updates, and a
// manual order form that asks for confirmation before it places anything.

import { h, clear, card, badge, errorBox, errorText, toast, confirmDialog, dialog, table, pager, field, filterForm } from '../dom.js';
import { Topics } from '../topics.js';
import { formatTime, formatDecimal, isZeroTime } from '../format.js';

export function orderStatus(o) {
  if (o.cancelled === true) return 'cancelled';
  const filled = Number(o.filled_quantity || 0);
  const total = Number(o.total_quantity || 0);
  if (!isZeroTime(o.closed_at)) return filled > 0 && filled < total ? 'closed, partly filled' : 'filled';
  if (filled > 0 && total > 0 && filled >= total) return 'filled';
  if (filled > 0) return 'partially filled';
  if (!isZeroTime(o.accepted_at)) return 'open';
  return 'placed';
}

// The quote asset of a symbol written BASE_QUOTE ("USDT" of "BTC_USDT").
export function quoteAsset(symbol) {
  const i = String(symbol || '').lastIndexOf('_');
  return i > 0 ? symbol.slice(i + 1) : 'in the quote asset';
}

const statusKind = { cancelled: 'muted', filled: 'good', 'closed, partly filled': 'warn', 'partially filled': 'info', open: 'info', placed: 'muted' };

export function ordersView(ctx, el) {
  const subs = [];
  let page = 1;
  const limit = 20;
  const symbol = h('input', { type: 'search', placeholder: 'e.g. BTC', class: 'narrow' });
  const side = h('select', null, h('option', { value: '' }, 'any'), h('option', { value: 'buy' }, 'buy'), h('option', { value: 'sell' }, 'sell'));
  const state = h('select', null, h('option', { value: '' }, 'any'), h('option', { value: 'open' }, 'open'), h('option', { value: 'closed' }, 'closed'), h('option', { value: 'cancelled' }, 'cancelled'));
  const origin = h('select', null, h('option', { value: '' }, 'any'), h('option', { value: 'true' }, 'manual'), h('option', { value: 'false' }, 'by strategies'));
  const sort = h('select', null, h('option', { value: 'placed-at' }, 'Placed, newest first'), h('option', { value: 'closed-at' }, 'Closed, newest first'), h('option', { value: 'filled-quantity' }, 'Largest fill first'));
  const identity = ctx.query.get('identity') || '';
  const body = h('div', null);
  const unknown = h('div', null);
  const live = h('span', { class: 'muted small' });

  const filterRow = filterForm(
    () => {
      page = 1;
      load();
    },
    [['Symbol', symbol], ['Side', side], ['State', state], ['Origin', origin], ['Order', sort]],
  );

  el.append(h('div', { class: 'page-head' }, h('h1', null, 'Orders'), live));
  if (ctx.can('exchange-orders-write')) el.append(orderForm(ctx, () => load()));
  if (ctx.can('exchange-orders-read')) {
    if (identity) el.append(h('p', { class: 'muted' }, 'Orders of identity ', h('code', null, identity), ' only. ', h('a', { href: '#/orders' }, 'Show all')));
    el.append(unknown, filterRow, body);
  }

  // Placements that got no reply: the exchange may hold these orders. One
  // still in flight may get its reply yet; one whose outcome is unknown is
  // resolved by a person who looked on the exchange.
  const canWrite = ctx.can('exchange-orders-write');
  const resolve = async (done, text) => {
    try {
      await done();
      toast(text);
    } catch (err) {
      toast(errorText(err), 'error');
    }
    load();
  };
  const dismiss = async (i) => {
    const ok = await confirmDialog(
      'Not placed?',
      h('p', null, `Dismiss ${i.side} ${formatDecimal(i.quantity)} ${i.symbol} at ${formatDecimal(i.price)} as never placed. Do this only when the exchange has no order with the client order id `, h('code', null, i.client_order_id), '.'),
      { confirm: 'Dismiss', danger: true },
    );
    if (ok) resolve(() => ctx.api.dismissUnknownOrder(i.id), 'Placement dismissed as not placed');
  };
  const record = async (i) => {
    const input = h('input', { name: 'exchange_order_id', required: true, autocomplete: 'off', class: 'mono' });
    const message = h('div', { class: 'form-message', role: 'alert' });
    const placed = await dialog('Record the order', (close) =>
      h(
        'form',
        {
          onsubmit: async (e) => {
            e.preventDefault();
            const id = input.value.trim();
            if (!id) {
              message.textContent = 'Type the order id the exchange shows.';
              return;
            }
            try {
              close(await ctx.api.recordUnknownOrder(i.id, id));
            } catch (err) {
              message.textContent = errorText(err);
            }
          },
        },
        h('p', null, `${i.side} ${formatDecimal(i.quantity)} ${i.symbol} at ${formatDecimal(i.price)}, client order id `, h('code', null, i.client_order_id), '.'),
        field('Exchange order id', input, 'The id the exchange gave this order.'),
        message,
        h('div', { class: 'actions' }, h('button', { type: 'button', onclick: () => close(undefined) }, 'Cancel'), h('button', { type: 'submit', class: 'primary' }, 'Record')),
      ),
    );
    if (placed) {
      toast(`Order recorded: ${placed.side} ${placed.symbol}`);
      load();
    }
  };
  const resolutionCell = (i) => {
    if (!canWrite) return '';
    if (i.status === 'in flight') return h('span', { class: 'muted small' }, 'waiting for the reply');
    return h(
      'span',
      { class: 'row-actions' },
      h('button', { type: 'button', class: 'small', onclick: () => record(i) }, 'Record…'),
      h('button', { type: 'button', class: 'small danger', onclick: () => dismiss(i) }, 'Not placed'),
    );
  };
  async function loadUnknown() {
    try {
      const res = await ctx.api.unknownOrders();
      const rows = res.intents || [];
      clear(
        unknown,
        rows.length === 0
          ? []
          : card(
              'Outcome unknown',
              h('p', { class: 'muted' }, 'These placements were sent but no reply was recorded. Check them on the exchange by their client order id', canWrite ? ', then record the order the exchange holds or dismiss it as not placed.' : '.'),
              table(
                [
                  { title: 'Sent', cell: (i) => formatTime(i.created_at) },
                  { title: 'Symbol', cell: (i) => h('strong', null, i.symbol) },
                  { title: 'Side', cell: (i) => badge(i.side, i.side === 'buy' ? 'good' : 'bad') },
                  { title: 'Price', class: 'num', cell: (i) => formatDecimal(i.price) },
                  { title: 'Quantity', class: 'num', cell: (i) => formatDecimal(i.quantity) },
                  { title: 'State', cell: (i) => badge(i.status, i.status === 'in flight' ? 'info' : 'warn') },
                  { title: 'Identity', cell: (i) => (i.identity ? h('span', { title: i.identity.id }, i.identity.codename) : '—') },
                  { title: 'Client order id', cell: (i) => h('code', { class: 'small' }, i.client_order_id) },
                  ...(canWrite ? [{ title: '', class: 'right', cell: resolutionCell }] : []),
                ],
                rows,
              ),
            ),
      );
    } catch {
      clear(unknown);
    }
  }

  let lastRows = [];
  async function load() {
    if (!ctx.can('exchange-orders-read')) return;
    loadUnknown();
    const filters = { 'symbol-includes': symbol.value, 'side-eq': side.value, 'manual-eq': origin.value, 'identity-id-eq': identity };
    if (state.value === 'open') Object.assign(filters, { 'closed-eq': 'false', 'cancelled-eq': 'false' });
    if (state.value === 'closed') Object.assign(filters, { 'closed-eq': 'true', 'cancelled-eq': 'false' });
    if (state.value === 'cancelled') filters['cancelled-eq'] = 'true';
    try {
      const res = await ctx.api.orders({ limit, page, filters, sort: [{ key: sort.value, asc: false }] });
      lastRows = res.orders;
      render(res.page_count);
    } catch (err) {
      clear(body, errorBox(err));
    }
  }
  let pageCount = 1;
  function render(count = pageCount) {
    pageCount = count;
    clear(
      body,
      table(
        [
          { title: 'Placed', cell: (o) => formatTime(o.placed_at) },
          { title: 'Symbol', cell: (o) => h('strong', null, o.symbol) },
          { title: 'Side', cell: (o) => badge(o.side, o.side === 'buy' ? 'good' : 'bad') },
          { title: 'Price', class: 'num', cell: (o) => formatDecimal(o.price) },
          { title: 'Quantity', class: 'num', cell: (o) => formatDecimal(o.total_quantity) },
          { title: 'Filled', class: 'num', cell: (o) => formatDecimal(o.filled_quantity) },
          { title: 'State', cell: (o) => badge(orderStatus(o), statusKind[orderStatus(o)]) },
          { title: 'Origin', cell: (o) => (o.manual ? badge('manual', 'info') : h('span', { class: 'muted' }, 'strategy')) },
          { title: 'Identity', cell: (o) => (o.identity ? h('span', { title: o.identity.id }, o.identity.codename) : '—') },
          { title: 'Exchange id', cell: (o) => h('code', { class: 'small' }, o.external_id) },
        ],
        lastRows,
        { empty: 'No orders match.', compact: true },
      ),
      pager(page, pageCount, (p) => {
        page = p;
        load();
      }),
    );
  }
  load();
  subs.push(
    ctx.feed.subscribe(Topics.orders, (o) => {
      live.textContent = `${o.side} ${o.symbol} ${orderStatus(o)} at ${formatTime(o.placed_at)}`;
      const i = lastRows.findIndex((r) => r.id === o.id);
      if (i >= 0) {
        lastRows[i] = o;
        render();
      } else if (page === 1) load();
    }),
  );
  return () => subs.forEach((f) => f());
}

function orderForm(ctx, onPlaced) {
  const symbol = h('input', { name: 'symbol', placeholder: 'BTC_USDT', required: true, list: 'order-symbols', autocomplete: 'off' });
  const symbols = h('datalist', { id: 'order-symbols' });
  const side = h('select', { name: 'side' }, h('option', { value: 'buy' }, 'Buy'), h('option', { value: 'sell' }, 'Sell'));
  const quantity = h('input', { name: 'quantity', inputmode: 'decimal', required: true, placeholder: '0.01', pattern: '\\d*\\.?\\d+' });
  const price = h('input', { name: 'price', inputmode: 'decimal', required: true, placeholder: 'price', pattern: '\\d*\\.?\\d+' });
  const message = h('div', { class: 'form-message', role: 'alert' });
  // Symbols are upper case; what is typed in lower case is meant the same.
  const symbolValue = () => symbol.value.trim().toUpperCase();
  symbol.addEventListener('change', () => (symbol.value = symbolValue()));
  const priceHelp = ctx.can('exchange-live-data-read') ? h('button', { type: 'button', class: 'small' }, 'Use last price') : null;
  if (priceHelp) {
    ctx.api.symbols().then((list) => clear(symbols, [...list].sort().map((s) => h('option', { value: s }))), () => {});
    priceHelp.addEventListener('click', async () => {
      const s = symbolValue();
      if (!s) return;
      try {
        const t = await ctx.api.tickers([s]);
        if (t[s] && t[s].last) price.value = t[s].last;
      } catch (err) {
        message.textContent = errorText(err);
      }
    });
  }
  const form = h(
    'form',
    {
      class: 'order-form',
      onsubmit: async (e) => {
        e.preventDefault();
        message.textContent = '';
        const order = { symbol: symbolValue(), side: side.value, quantity: quantity.value.trim(), price: price.value.trim() };
        let exchange = 'the active exchange';
        try {
          const c = await ctx.api.activeExchangeConfig();
          exchange = `${c.name} (${c.scheme && c.scheme.type}${c.scheme && c.scheme.type === 'paper' ? ', no real money' : ''})`;
        } catch {
          /* named generically */
        }
        const cost = Number(order.quantity) * Number(order.price);
        const ok = await confirmDialog(
          'Place this order?',
          h(
            'div',
            null,
            h('p', { class: 'order-summary' }, h('strong', null, `${order.side === 'buy' ? 'Buy' : 'Sell'} ${order.quantity} ${order.symbol}`), ` at ${order.price}`),
            Number.isFinite(cost) ? h('p', { class: 'muted order-cost' }, `About ${formatDecimal(String(cost), { maxFraction: 8 })} ${quoteAsset(order.symbol)}.`) : null,
            h('p', null, `On ${exchange}.`),
          ),
          { confirm: `${order.side === 'buy' ? 'Buy' : 'Sell'} now`, danger: order.side === 'sell' },
        );
        if (!ok) return;
        try {
          const placed = await ctx.api.placeOrder(order);
          toast(`Order placed: ${placed.side} ${placed.total_quantity || order.quantity} ${placed.symbol}`);
          quantity.value = '';
          onPlaced();
        } catch (err) {
          message.textContent = errorText(err);
        }
      },
    },
    h('div', { class: 'row' }, field('Symbol', h('span', null, symbol, symbols)), field('Side', side), field('Quantity', quantity), field('Price', h('span', { class: 'with-button' }, price, priceHelp))),
    message,
    h('div', { class: 'actions left' }, h('button', { type: 'submit', class: 'primary' }, 'Review order…')),
  );
  return card('Manual order', form);
}

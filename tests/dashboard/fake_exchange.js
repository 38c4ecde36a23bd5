// An exchange server of the custom exchange protocol on 127.0.0.1, the
// market-data source of the paper exchange in the end-to-end test. Prices
// follow a fixed wave, so runs are repeatable. Prints its port when ready.
// QV_FAKE_SYMBOLS ("SOL_USDT=150,XRP_USDT=0.5", say) replaces its own
// symbols and their base prices: the load benchmark trades 22 of them.
'use strict';
const http = require('http');

const symbols = process.env.QV_FAKE_SYMBOLS
  ? Object.fromEntries(process.env.QV_FAKE_SYMBOLS.split(',').map((entry) => {
    const [symbol, price] = entry.split('=');
    return [symbol, Number(price)];
  }))
  : { BTC_USDT: 64000, ETH_USDT: 3100, PEPE_USDT: 0.000000012227 };
// Prices keep the digits that matter: two decimals for whole-unit prices,
// twelve for those below one (0.000000012227).
// A tiny price ends in a digit other than 0: the server drops trailing
// zeros, and the page must show every digit of twelve decimals.
const fixed = (symbol, v) => (symbols[symbol] < 1 ? `${v.toFixed(11)}7` : v.toFixed(2));
const step = {
  '1min': 60e3, '3mins': 180e3, '5mins': 300e3, '15mins': 900e3, '30mins': 1800e3,
  '1hour': 3600e3, '2hours': 7200e3, '4hours': 14400e3, '1day': 86400e3,
};

// The protocol's time text: "2006-01-02 15:04:05.999 +0000 UTC".
function parseEndTime(text) {
  if (!text) return Date.now();
  const m = /^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d(?:\.\d+)?) ([+-]\d\d)(\d\d)/.exec(text);
  return m ? Date.parse(`${m[1]}T${m[2]}${m[3]}:${m[4]}`) : Date.parse(text);
}

function priceAt(symbol, t) {
  const base = symbols[symbol];
  return base * (1 + 0.02 * Math.sin(t / 3.6e6) + 0.005 * Math.sin(t / 4.1e5));
}

function candles(symbol, interval, limit, endMs) {
  const ms = step[interval];
  const out = [];
  let t = Math.floor(endMs / ms) * ms - (limit - 1) * ms;
  for (let i = 0; i < limit; i++, t += ms) {
    const o = priceAt(symbol, t);
    const c = priceAt(symbol, t + ms - 1);
    out.push({
      opened_at: new Date(t).toISOString(),
      open: fixed(symbol, o),
      high: fixed(symbol, Math.max(o, c) * 1.001),
      low: fixed(symbol, Math.min(o, c) * 0.999),
      close: fixed(symbol, c),
      volume: (10 + (t / ms) % 7).toFixed(3),
    });
  }
  return out;
}

function ticker(symbol) {
  const p = priceAt(symbol, Date.now());
  return {
    last: fixed(symbol, p), ask: fixed(symbol, symbols[symbol] < 1 ? p * 1.0001 : p + 0.5), bid: fixed(symbol, symbols[symbol] < 1 ? p * 0.9999 : p - 0.5),
    change: symbols[symbol] < 1 ? '0.000000000051' : '12.5', percent_change: '0.42', volume: '1234.5',
  };
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const q = url.searchParams;
  const send = (status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  switch (`${req.method} ${url.pathname}`) {
    case 'GET /traits':
      return send(200, { http_max_candles: 1000, ws_trades_instead_of_candles: false, candle_ttl: '1m', ticker_ttl: '2s', position_ttl: '2s', account_info_ttl: '2s' });
    case 'GET /intervals':
      return send(200, Object.keys(step));
    case 'GET /symbols':
      return send(200, Object.keys(symbols));
    case 'GET /candles': {
      const symbol = q.get('symbol');
      const interval = q.get('interval');
      const limit = Number(q.get('limit'));
      if (!symbols[symbol] || !step[interval] || !(limit > 0)) return send(400, { message: 'bad candle request' });
      return send(200, candles(symbol, interval, limit, parseEndTime(q.get('end-time'))));
    }
    case 'GET /tickers': {
      const out = {};
      for (const s of q.getAll('symbols')) if (symbols[s]) out[s] = ticker(s);
      return send(200, out);
    }
    case 'GET /positions':
      return send(200, {});
    case 'GET /account':
      return send(200, { cash: { asset: 'USDT', quantity: '0' } });
    case 'GET /orders':
      return send(200, []);
    default:
      return send(404, { message: 'no such endpoint' });
  }
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));

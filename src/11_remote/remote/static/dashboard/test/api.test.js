import { test } from 'node:test';
import assert from 'node:assert/strict';
import { listQuery, createApi, ApiError } from '../src/api.js';

test('list queries use the server parameter names and skip empty filters', () => {
  const cases = [
    [{ limit: 15, page: 1 }, 'limit=15&page=1'],
    [{ limit: 5, page: 2, filters: { 'name-includes': ' mom ', 'level-eq': '' } }, 'limit=5&page=2&filter-name-includes=mom'],
    [{ limit: 1, page: 1, sort: [{ key: 'used-at' }, { key: 'name', asc: true }] }, 'limit=1&page=1&sort-1-used-at=desc&sort-2-name=asc'],
    [{ limit: 1, page: 1, filters: { 'closed-eq': 'false', x: null }, omissions: ['scheme'] }, 'limit=1&page=1&filter-closed-eq=false&omissions=scheme'],
  ];
  for (const [q, want] of cases) assert.equal(listQuery(q).toString(), want);
});

function fakeFetch(replies) {
  const calls = [];
  const fn = async (url, init) => {
    calls.push({ url, init });
    const r = replies.shift();
    if (r instanceof Error) throw r;
    return new Response(r.body === undefined ? null : typeof r.body === 'string' ? r.body : JSON.stringify(r.body), {
      status: r.status,
      statusText: r.statusText || '',
    });
  };
  return { fn, calls };
}

test('requests carry JSON bodies and repeated query values', async () => {
  const { fn, calls } = fakeFetch([{ status: 200, body: { BTC_USDT: {} } }, { status: 201, body: { id: 'x' } }]);
  const api = createApi({ fetchFn: fn });
  await api.tickers(['BTC_USDT', 'ETH_USDT']);
  assert.equal(calls[0].url, '/api/exchange/live/tickers?symbols=BTC_USDT&symbols=ETH_USDT');
  await api.placeOrder({ symbol: 'BTC_USDT', side: 'buy', quantity: '1', price: '2' });
  assert.equal(calls[1].init.method, 'POST');
  assert.equal(calls[1].init.headers['Content-Type'], 'application/json');
  assert.deepEqual(JSON.parse(calls[1].init.body), { symbol: 'BTC_USDT', side: 'buy', quantity: '1', price: '2' });
  assert.equal(calls[1].init.credentials, 'same-origin');
});

test('candles send end-time only when given', async () => {
  const { fn, calls } = fakeFetch([{ status: 200, body: [] }, { status: 200, body: [] }]);
  const api = createApi({ fetchFn: fn });
  await api.candles({ symbol: 'BTC_USDT', interval: '1hour', limit: 10 });
  await api.candles({ symbol: 'BTC_USDT', interval: '1hour', limit: 10, endTime: '2024-01-01T00:00:00Z' });
  assert.equal(calls[0].url, '/api/exchange/live/candles?symbol=BTC_USDT&interval=1hour&limit=10');
  assert.match(calls[1].url, /end-time=2024-01-01T00%3A00%3A00Z$/);
});

test('error answers become ApiError with status, message and data', async () => {
  const { fn } = fakeFetch([
    { status: 400, body: { message: 'invalid scheme', data: { scheme_errors: { strategies: 'cannot be blank' } } } },
    { status: 404, body: '404 page not found\n', statusText: 'Not Found' },
    { status: 204 },
    new TypeError('network down'),
  ]);
  const api = createApi({ fetchFn: fn });
  await assert.rejects(api.createEngineConfig({}), (e) => e instanceof ApiError && e.status === 400 && e.message === 'invalid scheme' && e.data.scheme_errors.strategies === 'cannot be blank');
  await assert.rejects(api.engineConfig('x'), (e) => e.status === 404 && e.message === 'not found');
  assert.equal(await api.deleteUser('x'), null);
  await assert.rejects(api.version(), (e) => e.status === 0);
});

test('a 401 outside the login and the session probe ends the session', async () => {
  const ended = [];
  const { fn } = fakeFetch([
    { status: 401, body: { message: 'unauthorized' } },
    { status: 401, body: { message: 'incorrect credentials' } },
    { status: 401, body: { message: 'unauthorized' } },
  ]);
  const api = createApi({ fetchFn: fn, onUnauthorized: (e) => ended.push(e.message) });
  await assert.rejects(api.self());
  await assert.rejects(api.login('a', 'b'));
  assert.deepEqual(ended, []);
  await assert.rejects(api.orders({ limit: 1, page: 1 }));
  assert.deepEqual(ended, ['unauthorized']);
});

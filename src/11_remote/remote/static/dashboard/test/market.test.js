import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fetchCandles } from '../src/views/market.js';
import { localTimeLabel, localTickMark, pricePrecision } from '../src/chart.js';
import { ApiError } from '../src/api.js';

test('the chart asks for fewer candles where the exchange refuses the limit', async () => {
  const asked = [];
  const api = (max, fail) => ({
    candles: async (q) => {
      asked.push(q.limit);
      if (fail) throw new ApiError(500, 'internal error');
      if (q.limit > max) throw new ApiError(400, 'invalid limit');
      return Array.from({ length: q.limit }, (_, i) => ({ i }));
    },
  });
  assert.equal((await fetchCandles(api(300), { symbol: 'BTC_USDT', interval: '1min' })).length, 200);
  assert.deepEqual(asked, [200]);
  asked.length = 0;
  assert.equal((await fetchCandles(api(60), { symbol: 'BTC_USDT', interval: '1min' })).length, 50);
  assert.deepEqual(asked, [200, 100, 50]);
  // Other errors, and a limit refused to the last, reach the page.
  asked.length = 0;
  await assert.rejects(fetchCandles(api(300, true), {}), /internal error/);
  assert.deepEqual(asked, [200]);
  await assert.rejects(fetchCandles(api(5), {}), /invalid limit/);
});

test('chart labels are written in the local zone', () => {
  const saved = process.env.TZ;
  process.env.TZ = 'Asia/Tokyo';
  try {
    const t = Date.UTC(2024, 0, 2, 23, 4, 5) / 1000; // 2024-01-03 08:04:05 in Tokyo
    assert.equal(localTimeLabel(t), '2024-01-03 08:04');
    assert.equal(localTimeLabel(t, { withSeconds: true }), '2024-01-03 08:04:05');
    assert.equal(localTickMark(t, 3), '08:04');
    assert.equal(localTickMark(t, 2), '3');
    assert.equal(localTickMark(t, 0), '2024');
  } finally {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  }
});

test('prices keep their own digits on the chart', () => {
  const c = (close) => ({ open: '1', high: '1', low: '1', close });
  assert.equal(pricePrecision([c('64000.5')]), 2);
  assert.equal(pricePrecision([c('0.000123')]), 6);
  assert.equal(pricePrecision([c('0.00012300')]), 6); // trailing zeros say nothing
  assert.equal(pricePrecision([c('1.123456789012345')]), 12);
  assert.equal(pricePrecision([]), 2);
});

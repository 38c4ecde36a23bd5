import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fetchCandles } from '../src/views/market.js';
import { localTimeLabel, localTickMark, pricePrecision, chartTime, toBar, legendTracker } from '../src/chart.js';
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
    const t = chartTime(Date.UTC(2024, 0, 2, 23, 4, 5)); // 2024-01-03 08:04:05 in Tokyo
    assert.equal(localTimeLabel(t), '2024-01-03 08:04');
    assert.equal(localTimeLabel(t, { withSeconds: true }), '2024-01-03 08:04:05');
    assert.equal(localTickMark(t, 3), '08:04');
    assert.equal(localTickMark(t, 2), '3');
    assert.equal(localTickMark(t, 0), '2024');
    // The chart puts its day marks where its times turn a day: those are
    // the local midnights, not 09:00 in Tokyo.
    const midnight = toBar({ opened_at: '2024-01-02T15:00:00Z', open: '1', high: '1', low: '1', close: '1' }).time;
    assert.equal(midnight % 86400, 0);
    assert.equal(localTimeLabel(midnight), '2024-01-03 00:00');
    assert.equal(toBar({ opened_at: '2024-01-03T00:00:00Z' }).time % 86400, 9 * 3600);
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

test('the legend stays on the candle under the pointer while live candles arrive', () => {
  const candle = (minute, close) => ({ opened_at: `2024-01-02T10:${String(minute).padStart(2, '0')}:00Z`, open: '1', high: '2', low: '1', close });
  const shown = legendTracker();
  shown.reset([candle(0, '1.0'), candle(1, '1.1'), candle(2, '1.2')]);
  assert.equal(shown.current().close, '1.2');
  shown.point(toBar(candle(0)).time);
  // The open candle changes, a new one opens, an old one comes late.
  assert.ok(shown.add(candle(2, '1.25')));
  assert.ok(shown.add(candle(3, '1.3')));
  assert.ok(!shown.add(candle(1, '9')));
  assert.equal(shown.current().close, '1.0');
  // The pointer off the bars: the newest again.
  shown.point(undefined);
  assert.equal(shown.current().close, '1.3');
  // A time that is no bar counts as off the bars.
  shown.point(12345);
  assert.equal(shown.current().close, '1.3');
});

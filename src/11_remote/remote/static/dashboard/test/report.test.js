import { test } from 'node:test';
import assert from 'node:assert/strict';
import { strategyVerdict, toolVerdict, summarizeCycleReport, frameMarkers, frameVerdict, Verdict } from '../src/report.js';

const permitting = {
  started_at: '2024-05-01T10:00:00Z',
  completed_at: '2024-05-01T10:00:01.5Z',
  tools: [{ type: 'sma', permit: true, value: '10' }],
  outcomes: [{ type: 'order-placer', id: '42', quantity: '1', price: '2' }],
  exchange: { candles: [{ opened_at: '2024-05-01T09:00:00Z' }] },
};
const refusing = {
  started_at: '2024-05-01T10:00:00Z',
  completed_at: '2024-05-01T10:00:01Z',
  tools: [{ type: 'sma', permit: true }, { type: 'ticker', error: 'exchange needs to cool down' }],
  exchange: { candles: null },
};

test('verdicts of tools, strategies and frames', () => {
  const tools = [
    [{ type: 'sma', permit: true }, Verdict.permitted],
    [{ type: 'sma', permit: false }, Verdict.notPermitted],
    [{ type: 'candle', error: 'interrupted' }, Verdict.interrupted],
    [{ type: 'custom', error: 'internal error' }, Verdict.failed],
    [{ type: 'curfew', error: '' }, Verdict.notPermitted],
    [null, Verdict.failed],
  ];
  for (const [r, v] of tools) assert.equal(toolVerdict(r), v, JSON.stringify(r));
  assert.equal(strategyVerdict({ interrupted: true }), Verdict.interrupted);
  assert.equal(strategyVerdict(permitting), Verdict.permitted);
  assert.equal(strategyVerdict(refusing), Verdict.notPermitted);
  assert.equal(frameVerdict([{ permit: true }, { permit: true }]), Verdict.permitted);
  assert.equal(frameVerdict([{ permit: true }, { permit: false }]), Verdict.notPermitted);
  assert.equal(frameVerdict([{ permit: false }, { error: 'no candles' }]), Verdict.failed);
  assert.equal(frameVerdict([]), Verdict.permitted);
});

test('a cycle report sums up per symbol and strategy in name order', () => {
  const { rows, totals } = summarizeCycleReport({
    build_info: {},
    snapshot: null,
    symbols: {
      ETH_USDT: { b: refusing, a: { interrupted: true } },
      BTC_USDT: { a: permitting },
    },
  });
  assert.deepEqual(rows.map((r) => [r.symbol, r.strategy, r.verdict]), [
    ['BTC_USDT', 'a', Verdict.permitted],
    ['ETH_USDT', 'a', Verdict.interrupted],
    ['ETH_USDT', 'b', Verdict.notPermitted],
  ]);
  assert.deepEqual(totals, { permitted: 1, notPermitted: 1, interrupted: 1, failedNodes: 1 });
  assert.equal(rows[0].candleCount, 1);
  assert.equal(rows[2].candleCount, null);
  assert.deepEqual(rows[1].tools, []);
  assert.deepEqual(summarizeCycleReport({ symbols: {} }).rows, []);
  assert.deepEqual(summarizeCycleReport(null).totals, { permitted: 0, notPermitted: 0, interrupted: 0, failedNodes: 0 });
});

test('back-test frames sit on the newest candle of their window', () => {
  const candles = Array.from({ length: 16 }, (_, i) => ({ opened_at: `c${i}` }));
  const frames = [[{ permit: true }], [{ permit: false }], [{ error: 'boom' }]];
  const marks = frameMarkers({ exchange: { candles }, frames });
  assert.deepEqual(marks.map((m) => [m.index, m.candle.opened_at, m.verdict]), [
    [0, 'c13', Verdict.permitted],
    [1, 'c14', Verdict.notPermitted],
    [2, 'c15', Verdict.failed],
  ]);
  // Without a fetch every frame still has a verdict, but no candle.
  assert.deepEqual(frameMarkers({ exchange: { candles: null }, frames }).map((m) => m.candle), [null, null, null]);
});

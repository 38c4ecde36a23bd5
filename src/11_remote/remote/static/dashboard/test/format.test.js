import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseDuration, humanDuration, formatDecimal, nameFromFile, levelName, isZeroTime, NAME_RULE, idTime, intervalName } from '../src/format.js';
import { orderStatus, quoteAsset } from '../src/views/orders.js';
import { logMatches } from '../src/views/logs.js';

test('duration texts read as milliseconds', () => {
  const cases = [
    ['1h0m0s', 3600e3], ['250ms', 250], ['1.5µs', 0.0015], ['-1.5s', -1500], ['0s', 0], ['', 0],
    ['2h45m30.5s', 9930500], ['3m', 180e3], ['abc', null], ['5', null], ['1x', null], [null, null],
  ];
  for (const [text, ms] of cases) {
    const got = parseDuration(text);
    if (ms === null) assert.equal(got, null, String(text));
    else assert.ok(Math.abs(got - ms) < 1e-9, `${text}: ${got}`);
  }
  assert.deepEqual(['26h3m0s', '59.9s', '1h0m5s', '250ms'].map(humanDuration), ['1d 2h', '59s', '1h 5s', '250ms']);
});

test('decimals keep every digit the server sent', () => {
  const cases = [
    ['12345678901234567890.12345678', '12,345,678,901,234,567,890.12345678'],
    ['0.100', '0.1'],
    ['-1234.5', '-1,234.5'],
    ['42', '42'],
    ['0.000000012227', '0.000000012227'],
    ['-0.00000000000000012300', '-0.000000000000000123'],
    ['0.000', '0'],
    ['.5', '0.5'],
    ['', '—'],
    [null, '—'],
    ['1e5', '1e5'],
  ];
  for (const [v, want] of cases) assert.equal(formatDecimal(v), want, String(v));
  assert.equal(formatDecimal('1.23456', { maxFraction: 2 }), '1.23');
});

test('names, levels and zero times', () => {
  assert.deepEqual(['momentum.json', '/x/y/my conf.v2.yaml', 'a.b.c.toml', '--.json', '(x).json'].map(nameFromFile), ['momentum', 'my', 'a.b.c', '--', 'x']);
  assert.deepEqual([0, 1, 2, 3, '2', 'warn', 7].map(levelName), ['debug', 'info', 'warn', 'error', 'warn', 'warn', '7']);
  assert.ok(isZeroTime('0001-01-01T00:00:00Z') && isZeroTime('') && isZeroTime(undefined));
  assert.ok(!isZeroTime('2024-01-01T00:00:00Z'));
  assert.ok(NAME_RULE.test('a-b_c.d') && !NAME_RULE.test('a b') && !NAME_RULE.test(''));
});

test('order states as a trader reads them', () => {
  const zero = '0001-01-01T00:00:00Z';
  const t = '2024-01-01T00:00:00Z';
  const cases = [
    [{ cancelled: true, filled_quantity: '0', total_quantity: '1', closed_at: t }, 'cancelled'],
    [{ cancelled: false, filled_quantity: '1', total_quantity: '1', closed_at: t, accepted_at: t }, 'filled'],
    [{ cancelled: false, filled_quantity: '0.5', total_quantity: '1', closed_at: t }, 'closed, partly filled'],
    [{ cancelled: false, filled_quantity: '0.5', total_quantity: '1', closed_at: zero, accepted_at: t }, 'partially filled'],
    // Filled in full but not closed (an exchange without an order stream).
    [{ cancelled: false, filled_quantity: '1.0', total_quantity: '1', closed_at: zero, accepted_at: t }, 'filled'],
    [{ cancelled: false, filled_quantity: '0', total_quantity: '1', closed_at: null, accepted_at: t }, 'open'],
    [{ cancelled: false, filled_quantity: null, total_quantity: '1', closed_at: null, accepted_at: null }, 'placed'],
  ];
  for (const [o, want] of cases) assert.equal(orderStatus(o), want);
});

test('live log records follow the filters of the list', () => {
  const r = { level: 2, message: 'Cannot save' };
  assert.ok(logMatches(r, { level: '', text: '' }));
  assert.ok(logMatches(r, { level: 'warn', text: 'save' }));
  assert.ok(!logMatches(r, { level: 'error', text: '' }));
  assert.ok(!logMatches(r, { level: '', text: 'listening' }));
});

test('record ids tell when they were made; intervals and symbols read as words', () => {
  assert.equal(idTime('dchc04006mb402vr2f70').toISOString(), '2026-12-16T16:45:04.000Z');
  assert.equal(idTime('00000000000000000000').toISOString(), '1970-01-01T00:00:00.000Z');
  for (const bad of ['', 'dchc04006mb402vr2f7', 'DCHC04006MB402VR2F70', 'wchc04006mb402vr2f70', null]) assert.equal(idTime(bad), null, String(bad));
  const names = [['1min', '1 minute'], ['3mins', '3 minutes'], ['1hour', '1 hour'], ['12hours', '12 hours'], ['1day', '1 day'], ['1week', '1 week'], ['1month', '1 month'], ['1year', '1 year'], ['1h', '1h'], ['', '']];
  for (const [code, name] of names) assert.equal(intervalName(code), name, code);
  assert.deepEqual(['BTC_USDT', 'ETH_BTC', 'BTCUSDT'].map(quoteAsset), ['USDT', 'BTC', 'in the quote asset']);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { placeErrors, indexJsonPaths, jsonSyntaxError, flattenErrors } from '../src/jsonpos.js';

const scheme = JSON.stringify(
  {
    engine: { cycle: { cooldown: '0s', timeout: '1s' }, symbol: { lineup: { 'ETH_USDT': true }, dedicated: { ETH_USDT: { timeout: '-1s' } } } },
    strategies: { 'my "quoted" one': { tools: [{ type: 'sma' }, { type: 'rsi', length: -1 }] } },
  },
  null,
  2,
);
const lines = scheme.split('\n');
const lineOf = (needle) => lines.findIndex((l) => l.includes(needle)) + 1;

test('field errors land on the lines of their fields', () => {
  const errors = {
    engine: { cycle: { cooldown: 'cannot be blank' }, symbol: { dedicated: { ETH_USDT: { timeout: 'must be no less than 0' } } } },
    strategies: { 'my "quoted" one': { tools: { 1: { length: 'must be no less than 1' } } } },
  };
  const placed = placeErrors(scheme, errors);
  assert.deepEqual(
    placed.map((e) => [e.path.join('.'), e.line]),
    [
      ['engine.cycle.cooldown', lineOf('"cooldown"')],
      ['engine.symbol.dedicated.ETH_USDT.timeout', lineOf('"-1s"')],
      ['strategies.my "quoted" one.tools.1.length', lineOf('"length": -1')],
    ],
  );
});

test('a missing field is shown at the nearest part of its path that exists', () => {
  const placed = placeErrors(scheme, { engine: { symbol: { default: { exec: 'cannot be blank' } } }, nothing: 'x' });
  assert.deepEqual(placed.map((e) => e.line), [1, lineOf('"symbol"')]);
  assert.deepEqual(placeErrors('{ bad', { a: 'b' }).map((e) => e.line), [1]);
});

test('the index covers members and list elements; text that is not JSON has none', () => {
  const idx = indexJsonPaths('{\n "a": [\n  1,\n  {"b": true}\n ],\n "c": null\n}');
  assert.equal(idx.get('a'), 2);
  assert.equal(idx.get(['a', '1', 'b'].join('\u0000')), 4);
  assert.equal(idx.get('c'), 6);
  for (const bad of ['{"a": 1,}', '{"a" 1}', '[1 2]', '{"a": 1} x', '']) assert.equal(indexJsonPaths(bad), null, bad);
  assert.deepEqual(flattenErrors('plain'), [{ path: [], message: 'plain' }]);
});

test('syntax errors name their line', () => {
  assert.equal(jsonSyntaxError('{"a": 1}'), null);
  const e = jsonSyntaxError('{\n  "a": 1,\n  "b": ,\n}');
  assert.equal(e.line, 3);
});

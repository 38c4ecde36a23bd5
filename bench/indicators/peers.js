// The series of indicators_bench with npm peers: trading-signals (big.js
// decimals) for SMA and Bollinger bands; our formulas written over big.js,
// each division rounded to 16 places, for EMA, RSI and MACD (trading-signals
// never rounds, so its exponential averages grow without bound); and
// technicalindicators over plain numbers for all five. Prints ms per series
// of 10,000 prices and the last value of each, to compare with the labels of
// indicators_bench.
'use strict';

const Big = require('big.js');
const ts = require('trading-signals');
const ti = require('technicalindicators');

Big.DP = 16;   // division places, as in our decimals
Big.RM = 1;    // half up on magnitudes: half away from zero
Big.NE = -1e7; // plain digits
Big.PE = 1e7;

// The prices of indicators_bench: a fixed linear congruential sequence.
const kSeries = 10000;
const texts = [];
{
  let x = 12345n;
  for (let i = 0; i < kSeries; i++) {
    x = (x * 1103515245n + 12345n) % 2147483648n;
    const cents = 2000000n + (x % 100000n);
    texts.push(`${cents / 100n}.${String(cents % 100n).padStart(2, '0')}`);
  }
}
const bigs = texts.map((t) => new Big(t));
const numbers = texts.map(Number);

// ---- our formulas over big.js ----

function sma(w) {
  let sum = new Big(0);
  for (const v of w) sum = sum.plus(v);
  return sum.div(w.length);
}

function makeEma(length) {
  const m = new Big(2).div(length + 1);
  const rest = new Big(1).minus(m);
  return (w) => {
    let e = sma(w.slice(0, length));
    for (let i = length; i < w.length; i++) e = w[i].times(m).plus(e.times(rest));
    return e;
  };
}

function makeRsi(length) {
  const hundred = new Big(100);
  return (w) => {
    let gains = new Big(0);
    let losses = new Big(0);
    let rises = 0;
    let falls = 0;
    for (let i = 1; i < w.length; i++) {
      const c = w[i].minus(w[i - 1]);
      if (c.lt(0)) {
        losses = losses.minus(c);
        falls++;
      } else {
        gains = gains.plus(c);
        rises++;
      }
    }
    if (rises === 0) return new Big(0);
    if (falls === 0) return hundred;
    const q = gains.div(length).div(losses.div(length));
    return hundred.minus(hundred.div(q.plus(1)));
  };
}

function slide(values, count, calc) {
  let last;
  for (let end = count; end <= values.length; end++) last = calc(values.slice(end - count, end));
  return last;
}

function bigMacd() {
  const fast = makeEma(12);
  const slow = makeEma(26);
  const signal = makeEma(9);
  const macd = [];
  let last;
  for (let end = 51; end <= bigs.length; end++) {
    macd.push(fast(bigs.slice(end - 23, end)).minus(slow(bigs.slice(end - 51, end))));
    if (macd.length >= 17) last = signal(macd.slice(macd.length - 17));
  }
  return last;
}

// ---- trading-signals ----

function tsSeries(make, pick) {
  const ind = make();
  let last;
  for (const v of bigs) {
    ind.update(v);
    if (ind.isStable) last = ind.getResult();
  }
  return pick(last);
}

// ---- timing ----

function time(fn) {
  // One run first (JIT warm-up and the printed value); then runs until a
  // second has passed, unless one run alone takes that long.
  let start = process.hrtime.bigint();
  const value = fn();
  let ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (ms < 1000) {
    let runs = 0;
    start = process.hrtime.bigint();
    let elapsed = 0;
    while (elapsed < 1000) {
      fn();
      runs++;
      elapsed = Number(process.hrtime.bigint() - start) / 1e6;
    }
    ms = elapsed / runs;
  }
  return {ms, value};
}

function show(value) {
  if (value === undefined || value === null) return '-';
  const s = typeof value === 'number' ? String(value) : value.toString();
  return s.length > 28 ? `${s.slice(0, 28)}...` : s;
}

const runs = [
  ['SMA(20)', 'trading-signals', () => tsSeries(() => new ts.SMA(20), (r) => r)],
  ['SMA(20)', 'technicalindicators',
   () => ti.SMA.calculate({period: 20, values: numbers}).at(-1)],
  ['EMA(20)', 'big.js formulas', () => slide(bigs, 39, makeEma(20))],
  ['EMA(20)', 'technicalindicators',
   () => ti.EMA.calculate({period: 20, values: numbers}).at(-1)],
  ['RSI(14)', 'big.js formulas', () => slide(bigs, 14, makeRsi(14))],
  ['RSI(14)', 'technicalindicators',
   () => ti.RSI.calculate({period: 14, values: numbers}).at(-1)],
  ['BB(20, 2)', 'trading-signals',
   () => tsSeries(() => new ts.BollingerBands(20, 2), (r) => r.upper)],
  ['BB(20, 2)', 'technicalindicators',
   () => ti.BollingerBands.calculate({period: 20, stdDev: 2, values: numbers}).at(-1).upper],
  ['MACD(12, 26, 9)', 'big.js formulas', bigMacd],
  ['MACD(12, 26, 9)', 'technicalindicators',
   () => ti.MACD.calculate({values: numbers, fastPeriod: 12, slowPeriod: 26, signalPeriod: 9,
                            SimpleMAOscillator: false, SimpleMASignal: false}).at(-1).signal],
];

// Optional filters: the start of a series name, then of a peer's name.
const only = process.argv[2];
const onlyPeer = process.argv[3];
console.log(`node ${process.version}, big.js ${require('big.js/package.json').version}, ` +
            `trading-signals ${require('trading-signals/package.json').version}, ` +
            `technicalindicators ${require('technicalindicators/package.json').version}`);
console.log(`${'series of 10,000'.padEnd(16)} ${'peer'.padEnd(20)} ${'ms'.padStart(10)}  last value`);
for (const [name, peer, fn] of runs) {
  if (only && !name.toLowerCase().startsWith(only.toLowerCase())) continue;
  if (onlyPeer && !peer.toLowerCase().startsWith(onlyPeer.toLowerCase())) continue;
  const {ms, value} = time(fn);
  console.log(`${name.padEnd(16)} ${peer.padEnd(20)} ${ms.toFixed(3).padStart(10)}  ${show(value)}`);
}

// The operations of decimal_bench on the same values with big.js, for a
// speed comparison. Prints ns/op per operation.
'use strict';

const path = require('path');
const Big = require(path.join(__dirname, '..', 'node', 'node_modules', 'big.js'));

Big.DP = 16;  // division places, as in our decimals
Big.RM = 1;   // round half up: on magnitudes, that is half away from zero
Big.NE = -1e6;  // plain digits, never exponential notation
Big.PE = 1e6;

const texts = ['43125.67', '0.00012345', '1.5', '27.125', '0.9998', '61234.5', '3.14159', '1000'];
const values = texts.map((t) => new Big(t));
const mask = texts.length - 1;

function measure(name, op) {
  let sink = 0;
  // Warm up so the JIT has compiled the loop, then time a fixed budget.
  for (let i = 0; i < 200000; i++) sink ^= op(i) ? 1 : 0;
  let iterations = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 500000000n) {
    for (let i = 0; i < 100000; i++) sink ^= op(iterations + i) ? 1 : 0;
    iterations += 100000;
    elapsed = process.hrtime.bigint() - start;
  }
  const ns = Number(elapsed) / iterations;
  console.log(`${name.padEnd(8)} ${ns.toFixed(1).padStart(8)} ns/op`);
  return sink;
}

const ops = {
  parse: (i) => new Big(texts[i & mask]),
  format: (i) => values[i & mask].toString(),
  add: (i) => values[i & mask].plus(values[(i + 1) & mask]),
  multiply: (i) => values[i & mask].times(values[(i + 1) & mask]),
  divide: (i) => values[i & mask].div(values[(i + 1) & mask]),
  compare: (i) => values[i & mask].cmp(values[(i + 1) & mask]) < 0,
};

console.log(`big.js ${require(path.join(__dirname, '..', 'node', 'node_modules', 'big.js', 'package.json')).version}, node ${process.version}`);
for (const [name, op] of Object.entries(ops)) measure(name, op);

// The client of bench/limits/run.sh (see there).
// Usage: node client.js PORT PID EXCHANGE_URL PASSWORD
'use strict';
const http = require('http');
const fs = require('fs');

const [port, pid, exchangeURL, password] = process.argv.slice(2);
const guessSeconds = Number(process.env.QV_LIMITS_GUESS_SECONDS || 20);

function call(method, path, body, { cookie = '', localAddress = '127.0.0.1' } = {}) {
  return new Promise((resolve) => {
    const data = body === undefined ? null : JSON.stringify(body);
    const headers = {};
    if (cookie) headers.Cookie = cookie;
    if (data) {
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = Buffer.byteLength(data);
    }
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, localAddress,
      agent: false, timeout: 600000 }, (res) => {
      let size = 0;
      const chunks = [];
      res.on('data', (c) => { size += c.length; if (size < 1 << 16) chunks.push(c); });
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        let json = null;
        try { json = JSON.parse(text); } catch (e) { /* cut or not JSON */ }
        resolve({ status: res.statusCode, json, text: text.slice(0, 300), size, headers: res.headers });
      });
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', (e) => resolve({ status: 0, json: null, text: String(e), size: 0, headers: {} }));
    if (data) req.write(data);
    req.end();
  });
}

async function must(method, path, body, status, opts) {
  const r = await call(method, path, body, opts);
  if (r.status !== status) {
    console.error(`${method} ${path}: ${r.status} ${r.text}`);
    process.exit(1);
  }
  return r;
}

function cookieOf(r) {
  return (r.headers['set-cookie'] || []).map((c) => c.split(';')[0]).join('; ');
}

// VmRSS and VmHWM (peak) of the engine in MiB.
function memory() {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const mib = (k) => Math.round(Number(new RegExp(`${k}:\\s+(\\d+)`).exec(text)[1]) / 1024);
  return { rss: mib('VmRSS'), peak: mib('VmHWM') };
}

// Peak RSS while the promises run, sampled every 50 ms.
async function peakWhile(promises) {
  let peak = memory().rss;
  const timer = setInterval(() => { try { peak = Math.max(peak, memory().rss); } catch (e) { /* gone */ } }, 50);
  const out = await Promise.all(promises);
  clearInterval(timer);
  return { out, peak };
}

async function backtests(admin) {
  await must('POST', '/api/exchange/configs', { name: 'paper', scheme: {
    type: 'paper', cash: { asset: 'USDT', quantity: '1000' }, positions: { USDT: { quantity: '1000' } },
    source: { type: 'custom', url: { http: exchangeURL } } } }, 201, { cookie: admin }).then(async (r) =>
    must('PUT', '/api/exchange/configs/active', { id: r.json.id }, 204, { cookie: admin }));
  await must('POST', '/api/users', { name: 'reader', password, permissions: ['engine-configs-read'] }, 201,
    { cookie: admin });
  const reader = cookieOf(await must('POST', '/api/auth', { name: 'reader', password }, 200));
  const tool = { type: 'candle', field: 'close', condition: { type: 'constant', operator: 'gt', target: '0' } };
  const body = (tools, frames, minute) => ({
    symbol: 'BTC_USDT', end_time: `2024-06-01T12:${String(minute).padStart(2, '0')}:00Z`, frames,
    strategy: { candle_interval: '1min', tools: Array(tools).fill(tool), outcomes: [{ type: 'placeholder' }] },
  });
  const runs = [
    { what: '200 tools x 10000 frames', tools: 200, frames: 10000, at_once: 1 },
    { what: '200 tools x 10000 frames, two at once', tools: 200, frames: 10000, at_once: 2 },
    { what: '20 tools x 10000 frames (within the bounds)', tools: 20, frames: 10000, at_once: 1 },
    { what: '20 tools x 10000 frames, three at once', tools: 20, frames: 10000, at_once: 3 },
  ];
  let minute = 0;
  for (const run of runs) {
    const before = memory().rss;
    const calls = [];
    for (let i = 0; i < run.at_once; i++) {
      calls.push(call('POST', '/api/engine/strategies/backtest', body(run.tools, run.frames, minute++ % 60),
        { cookie: reader }));
    }
    const t0 = Date.now();
    const { out, peak } = await peakWhile(calls);
    const answers = out.map((r) => `${r.status} ${(r.size / 1048576).toFixed(1)} MiB` +
      (r.status === 200 ? '' : ` "${r.json && r.json.message}"`)).join(', ');
    console.log(`back-test ${run.what}: ${answers}; ${Date.now() - t0} ms; RSS ${before} -> peak ${peak} MiB`);
  }
  console.log(`engine RSS now ${memory().rss} MiB, highest ever ${memory().peak} MiB`);
}

// Wrong passwords for name from each address, one attempt at a time per
// address, for the given seconds: checked guesses (401) and refusals (429).
async function guess(name, addresses, seconds) {
  const until = Date.now() + seconds * 1000;
  let checked = 0, refused = 0, other = 0, n = 0;
  await Promise.all(addresses.map(async (address) => {
    while (Date.now() < until && n < 200000) {
      n++;
      const r = await call('POST', '/api/auth', { name, password: `guess-${n}` }, { localAddress: address });
      if (r.status === 401) checked++; else if (r.status === 429) refused++; else other++;
    }
  }));
  return { checked, refused, other, rate: (checked / seconds).toFixed(2) };
}

async function main() {
  const admin = cookieOf(await must('POST', '/api/auth', { name: 'admin', password }, 200));
  await backtests(admin);

  const one = await guess('admin', ['127.0.0.1'], guessSeconds);
  console.log(`guessing admin from 1 address for ${guessSeconds} s: ${one.checked} checked ` +
    `(${one.rate}/s), ${one.refused} refused, ${one.other} other`);
  const many = [];
  for (let i = 1; i <= 100; i++) many.push(`127.0.1.${i}`);
  const hundred = await guess('admin', many, guessSeconds);
  console.log(`guessing admin from 100 addresses for ${guessSeconds} s: ${hundred.checked} checked ` +
    `(${hundred.rate}/s), ${hundred.refused} refused, ${hundred.other} other`);
  const owner = await call('POST', '/api/auth', { name: 'admin', password }, { localAddress: '127.0.2.1' });
  console.log(`the owner from an address that never failed: ${owner.status}`);
}

main().catch((e) => { console.error(e); process.exit(1); });

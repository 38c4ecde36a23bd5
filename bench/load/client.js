// The load client of bench/load/run.sh: configures a running engine over
// its HTTP API (a paper exchange over the stand-in's market data, an engine
// configuration of 22 symbols cycling every second), starts it, then runs
// CLIENTS concurrent API clients on 127.0.0.1 mixing reads and writes for a
// bounded time and count, sampling the engine's /proc/PID/status; prints
// per-route latencies and the RSS and thread figures.
// Usage: node client.js PORT PID EXCHANGE_URL PASSWORD
// Environment: QV_LOAD_CLIENTS (150), QV_LOAD_SECONDS (40), QV_LOAD_AFTER (30),
// QV_LOAD_THINK_MS (200: each client pauses a uniform 0..THINK ms between
// requests), QV_LOAD_MAX_REQUESTS (300000), QV_LOAD_WRK (see wrkCycles).
'use strict';
const http = require('http');
const fs = require('fs');
const { execFileSync } = require('child_process');

const [port, pid, exchangeURL, password] = process.argv.slice(2);
const env = (name, def) => Number(process.env[name] || def);
const clients = env('QV_LOAD_CLIENTS', 150);
const seconds = env('QV_LOAD_SECONDS', 40);
const after = env('QV_LOAD_AFTER', 30);
const think = env('QV_LOAD_THINK_MS', 200);
const maxRequests = env('QV_LOAD_MAX_REQUESTS', 300000);
const agentText = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) ' +
  'Chrome/120.0 Safari/537.36';
const agent = new http.Agent({ keepAlive: true, maxSockets: clients + 4 });
let cookie = '';

function call(method, path, body) {
  return new Promise((resolve) => {
    const data = body === undefined ? null : JSON.stringify(body);
    const headers = { 'User-Agent': agentText };
    if (cookie) headers.Cookie = cookie;
    if (data) {
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = Buffer.byteLength(data);
    }
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent,
      timeout: 30000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        let json = null;
        try { json = text ? JSON.parse(text) : null; } catch (e) { /* not JSON */ }
        resolve({ status: res.statusCode, json, text, headers: res.headers });
      });
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', (e) => resolve({ status: 0, json: null, text: String(e), headers: {} }));
    if (data) req.write(data);
    req.end();
  });
}

async function must(method, path, body, status) {
  const r = await call(method, path, body);
  if (r.status !== status) {
    console.error(`${method} ${path}: ${r.status} ${r.text}`);
    process.exit(1);
  }
  return r;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The stand-in's symbols, as run.sh gives them to it ("BTC_USDT=10,...").
const symbolNames = process.env.QV_FAKE_SYMBOLS.split(',').map((e) => e.split('_')[0]);

function engineScheme(cooldown) {
  const lineup = {};
  for (const s of symbolNames) lineup[`${s}_USDT`] = true;
  return {
    engine: { cycle: { cooldown }, symbol: { lineup, default: { exec: ['always'] } } },
    strategies: {
      always: {
        candle_interval: '1min',
        tools: [{ type: 'candle', field: 'close',
          condition: { type: 'constant', operator: 'gt', target: '0' } }],
        outcomes: [{ type: 'order-placer', quantity: '0.001', side: 'buy', price: 'last' }],
      },
    },
  };
}

function paperScheme(cash) {
  return {
    type: 'paper',
    cash: { asset: 'USDT', quantity: cash },
    positions: { USDT: { quantity: cash } },
    source: { type: 'custom', url: { http: exchangeURL } },
  };
}

// VmRSS (kB) and Threads of the engine, or null once it is gone.
function sample() {
  let text;
  try { text = fs.readFileSync(`/proc/${pid}/status`, 'utf8'); } catch (e) { return null; }
  const rss = Number(/VmRSS:\s+(\d+)/.exec(text)[1]);
  const threads = Number(/Threads:\s+(\d+)/.exec(text)[1]);
  return { rss, threads };
}

// The engine's processor time so far, in seconds (utime + stime).
function cpuSeconds() {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;
  } catch (e) { return NaN; }
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
}

// QV_LOAD_WRK=<seconds>: before the mixed load, wrk alone on a full page of
// stored cycle reports (the engine keeps cycling meanwhile).
async function wrkCycles(secs) {
  for (let i = 0; i < 600; i++) {
    const c = await call('GET', '/api/engine/cycles/count');
    if (c.json && c.json.count >= 10) break;
    await sleep(100);
  }
  const url = `http://127.0.0.1:${port}/api/engine/cycles?limit=10&page=1`;
  const out = execFileSync('wrk', ['-t2', '-c32', `-d${secs}s`, '-H', `Cookie: ${cookie}`,
    '-H', `User-Agent: ${agentText}`, url]).toString();
  const rps = /Requests\/sec:\s+(\S+)/.exec(out);
  const lat = /^\s+Latency\s+(\S+)/m.exec(out);
  const bad = /Non-2xx or 3xx responses: (\d+)/.exec(out);
  console.log(`wrk GET /api/engine/cycles?limit=10&page=1: ${rps ? rps[1] : '?'} req/s, ` +
    `mean latency ${lat ? lat[1] : '?'}${bad ? `, NON-2XX ${bad[1]}` : ''}`);
}

async function main() {
  const auth = await must('POST', '/api/auth', { name: 'admin', password }, 200);
  cookie = String(auth.headers['set-cookie'][0]).split(';')[0];

  let r = await must('POST', '/api/exchange/configs', { name: 'paper', scheme: paperScheme('1000000000') }, 201);
  await must('PUT', '/api/exchange/configs/active', { id: r.json.id }, 204);
  r = await must('POST', '/api/exchange/configs', { name: 'paper-spare', scheme: paperScheme('1000') }, 201);
  const spareExchange = r.json.id;
  r = await must('POST', '/api/engine/configs', { name: 'traded', scheme: engineScheme('1s') }, 201);
  await must('PUT', '/api/engine/configs/active', { id: r.json.id }, 204);
  r = await must('POST', '/api/engine/configs', { name: 'spare', scheme: engineScheme('5s') }, 201);
  const spareEngine = r.json.id;
  await must('PUT', '/api/engine/state', { action: 'start' }, 202);
  for (let i = 0; i < 300; i++) {
    const c = await call('GET', '/api/engine/cycles/count');
    if (c.json && c.json.count >= 2) break;
    await sleep(100);
  }
  await sleep(2000);
  if (process.env.QV_LOAD_WRK) await wrkCycles(Number(process.env.QV_LOAD_WRK));
  const before = sample();

  let n = 0;
  const routes = [
    { name: 'GET /api/exchange/orders?limit=50', weight: 25,
      run: () => call('GET', '/api/exchange/orders?limit=50&page=1') },
    { name: 'GET /api/engine/cycles?limit=10', weight: 20,
      run: () => call('GET', '/api/engine/cycles?limit=10&page=1') },
    { name: 'GET /api/engine/configs', weight: 15,
      run: () => call('GET', '/api/engine/configs?limit=10&page=1') },
    { name: 'GET /api/version', weight: 15, run: () => call('GET', '/api/version') },
    { name: 'PATCH /api/engine/configs/{id}', weight: 15,
      run: () => call('PATCH', `/api/engine/configs/${spareEngine}`,
        { name: 'spare', scheme: engineScheme(`${5 + (n % 50)}s`) }) },
    { name: 'PATCH /api/exchange/configs/{id}', weight: 10,
      run: () => call('PATCH', `/api/exchange/configs/${spareExchange}`,
        { name: 'paper-spare', scheme: paperScheme(String(1000 + (n % 50))) }) },
  ];
  const total = routes.reduce((s, x) => s + x.weight, 0);
  for (const x of routes) { x.ms = []; x.bad = 0; x.bytes = 0; }
  const pick = () => {
    let w = Math.random() * total;
    for (const x of routes) { if ((w -= x.weight) < 0) return x; }
    return routes[routes.length - 1];
  };

  let peakRSS = before.rss;
  let peakThreads = before.threads;
  const watch = (into) => setInterval(() => {
    const s = sample();
    if (!s) return;
    into(s);
  }, 100);
  let timer = watch((s) => {
    peakRSS = Math.max(peakRSS, s.rss);
    peakThreads = Math.max(peakThreads, s.threads);
  });

  const until = Date.now() + seconds * 1000;
  const worker = async () => {
    while (Date.now() < until && n < maxRequests) {
      n++;
      const route = pick();
      const t0 = process.hrtime.bigint();
      const res = await route.run();
      route.ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
      route.bytes += res.text.length;
      if (res.status < 200 || res.status >= 300) {
        if (route.bad++ === 0) console.error(`${route.name}: ${res.status} ${res.text.slice(0, 200)}`);
      }
      if (think > 0) await sleep(Math.random() * think);
    }
  };
  const t0 = Date.now();
  const cpu0 = cpuSeconds();
  await Promise.all(Array.from({ length: clients }, worker));
  const elapsed = (Date.now() - t0) / 1000;
  const cpu = cpuSeconds() - cpu0;
  agent.destroy();
  clearInterval(timer);

  // Idle API, cycles still running: the memory it gives back.
  let afterPeakThreads = 0;
  timer = watch((s) => { afterPeakThreads = Math.max(afterPeakThreads, s.threads); });
  await sleep(after * 1000);
  clearInterval(timer);
  const end = sample();

  console.log(`${clients} clients, ${n} requests in ${elapsed.toFixed(1)} s ` +
    `(${(n / elapsed).toFixed(0)}/s), think time 0..${think} ms; ` +
    `engine processor time ${cpu.toFixed(1)} s (${(100 * cpu / elapsed).toFixed(0)}%)`);
  console.log(`${'route'.padEnd(36)} ${'count'.padStart(7)} ${'p50 ms'.padStart(9)} ` +
    `${'p99 ms'.padStart(9)} ${'max ms'.padStart(9)} ${'non-2xx'.padStart(8)} ${'avg KB'.padStart(7)}`);
  for (const x of routes) {
    const s = x.ms.sort((a, b) => a - b);
    console.log(`${x.name.padEnd(36)} ${String(s.length).padStart(7)} ` +
      `${percentile(s, 0.5).toFixed(1).padStart(9)} ${percentile(s, 0.99).toFixed(1).padStart(9)} ` +
      `${s[s.length - 1].toFixed(1).padStart(9)} ${String(x.bad).padStart(8)} ` +
      `${(x.bytes / Math.max(1, s.length) / 1024).toFixed(1).padStart(7)}`);
  }
  const mb = (kb) => (kb / 1024).toFixed(1);
  console.log(`RSS MB: before ${mb(before.rss)}, peak ${mb(peakRSS)}, ${after} s after ` +
    `${end ? mb(end.rss) : 'gone'}`);
  console.log(`threads: before ${before.threads}, peak ${peakThreads}, ${after} s after ` +
    `${end ? end.threads : 'gone'} (peak while idle ${afterPeakThreads})`);
}

main().catch((e) => { console.error(e); process.exit(1); });

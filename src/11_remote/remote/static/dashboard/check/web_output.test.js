// Checks the web/ folder the build wrote (its path in QV_DASHBOARD_DIR):
// the shell the server serves at "/", and that every file it and the style
// sheet name is there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

const web = process.env.QV_DASHBOARD_DIR;
const assets = web && path.join(web, 'assets');
const read = (p) => fs.readFileSync(path.join(web, p));

test('the dashboard folder was built', () => {
  assert.ok(web, 'QV_DASHBOARD_DIR is not set');
  assert.ok(fs.existsSync(path.join(web, 'index.html')), `no index.html in ${web}`);
});

test('index.html is the English HTML5 shell', () => {
  const html = read('index.html').toString();
  assert.match(html, /^<!doctype html>/i);
  assert.match(html, /<html lang="en">/);
  assert.match(html, /<title>Vennisholt - Quorvane<\/title>/);
  assert.match(html, /<link rel="icon" type="image\/svg\+xml" href="\/favicon.svg" \/>/);
  assert.match(html, /<noscript>[^<]+<\/noscript>/);
  assert.equal([...html.matchAll(/id="app"/g)].length, 1);
  assert.match(html, /<div id="app"><\/div>/);
  const scripts = [...html.matchAll(/<script([^>]*)><\/script>/g)];
  assert.equal(scripts.length, 1);
  assert.match(scripts[0][1], /type="module"/);
  assert.match(scripts[0][1], /src="\/assets\/index-[0-9a-f]{8}\.js"/);
  const sheets = [...html.matchAll(/<link rel="stylesheet" href="\/assets\/(index-[0-9a-f]{8}\.css)"/g)];
  assert.equal(sheets.length, 1);
});

test('assets hold the page script, the chunks it loads and one style sheet, named by their content', () => {
  const files = fs.readdirSync(assets);
  const js = files.filter((f) => f.endsWith('.js') && f.startsWith('index-'));
  const chunks = files.filter((f) => f.endsWith('.js') && f.startsWith('chunk-'));
  const css = files.filter((f) => f.endsWith('.css'));
  assert.equal(js.length, 1);
  assert.ok(chunks.length >= 1);
  assert.equal(files.filter((f) => f.endsWith('.js')).length, 1 + chunks.length);
  assert.equal(css.length, 1);
  const html = read('index.html').toString();
  for (const f of [...js, ...css]) {
    assert.ok(html.includes(`/assets/${f}`), `${f} is not what index.html loads`);
    const sum = crypto.createHash('sha256').update(fs.readFileSync(path.join(assets, f))).digest('hex');
    assert.equal(f.split('-')[1].slice(0, 8), sum.slice(0, 8), `${f} does not carry its content hash`);
  }
  // Bundled: the only module specifiers left are the chunks' own names,
  // relative to the script; every chunk is loaded by the script or by a
  // chunk it loads.
  const code = (f) => fs.readFileSync(path.join(assets, f), 'utf8');
  const loads = (text) => [...text.matchAll(/(?:from\s*|import\s*\(\s*)["']\.\/(chunk-[A-Za-z0-9]+\.js)["']/g)].map((m) => m[1]);
  const reached = new Set(loads(code(js[0])));
  for (const c of [...reached]) for (const d of loads(code(c))) reached.add(d);
  assert.deepEqual([...reached].sort(), [...chunks].sort(), 'a chunk nothing loads, or one that is missing');
  assert.doesNotMatch(code(js[0]), /["']lightweight-charts["']/);
  for (const c of chunks) assert.doesNotMatch(code(c), /from\s*["']lightweight-charts["']/, c);
  // The chart library is in a chunk of its own that the script loads only
  // when a chart is shown (a dynamic import, not a static one).
  const chart = chunks.filter((c) => code(c).includes('lightweight-charts'));
  assert.equal(chart.length, 1, 'the chart library is not in exactly one chunk');
  assert.ok(code(js[0]).includes(`import("./${chart[0]}")`), 'the script does not load the chart chunk later');
  const staticLoads = [...code(js[0]).matchAll(/from\s*["']\.\/(chunk-[A-Za-z0-9]+\.js)["']/g)].map((m) => m[1]);
  assert.ok(!staticLoads.includes(chart[0]), 'the script loads the chart chunk at once');
  // Text files have their compressed copies beside them.
  for (const f of [...js, ...chunks, ...css]) assert.ok(files.includes(`${f}.gz`), `${f}.gz is missing`);
  assert.ok(fs.existsSync(path.join(path.dirname(assets), 'index.html.gz')));
});

test('the fonts: Inter 400, 600 and 700 as WOFF2 and WOFF in seven subsets, with the licence', () => {
  const files = fs.readdirSync(assets);
  const woff2 = files.filter((f) => f.endsWith('.woff2'));
  const woff = files.filter((f) => f.endsWith('.woff'));
  assert.equal(woff2.length, 21);
  assert.equal(woff.length, 21);
  for (const w of ['400', '600', '700']) assert.equal(woff2.filter((f) => f.includes(`-${w}-`)).length, 7);
  for (const f of woff2) assert.equal(fs.readFileSync(path.join(assets, f)).subarray(0, 4).toString('latin1'), 'wOF2', f);
  for (const f of woff) assert.equal(fs.readFileSync(path.join(assets, f)).subarray(0, 4).toString('latin1'), 'wOFF', f);
  const css = fs.readFileSync(path.join(assets, files.find((f) => f.endsWith('.css'))), 'utf8');
  const urls = [...css.matchAll(/url\(\/assets\/([^)]+)\)/g)].map((m) => m[1]);
  assert.deepEqual([...new Set(urls)].sort(), [...woff2, ...woff].sort());
  assert.match(css, /font-family:Inter/);
  assert.match(fs.readFileSync(path.join(assets, 'Inter-LICENSE.txt'), 'utf8'), /SIL OPEN FONT LICENSE|OFL/);
});

test('the favicon is an SVG image', () => {
  assert.match(read('favicon.svg').toString(), /^<svg[^>]+xmlns="http:\/\/www.w3.org\/2000\/svg"/);
});

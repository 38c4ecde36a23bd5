import { test } from 'node:test';
import assert from 'node:assert/strict';
import { followNewest } from '../src/views/cycles.js';

// A list of cycles as the server pages it, newest first.
function server() {
  const all = [];
  const asked = [];
  return {
    all,
    asked,
    add: (n) => all.unshift({ id: `c${n}`, number: n }),
    fetchPage: async (limit) => {
      asked.push(limit);
      return { cycles: all.slice(0, limit), page_count: Math.max(1, Math.ceil(all.length / limit)) };
    },
  };
}

const tick = () => new Promise((r) => setImmediate(r));

test('a completed cycle fetches that cycle, not the page again', async () => {
  const s = server();
  for (let n = 1; n <= 25; n++) s.add(n);
  const drawn = [];
  const f = followNewest({ fetchPage: s.fetchPage, limit: 20, onChange: (rows, total, count) => drawn.push({ rows: rows.map((r) => r.number), total, count }) });
  f.set(s.all.slice(0, 20));
  s.add(26);
  f.completed();
  await tick();
  assert.deepEqual(s.asked, [1]);
  const last = drawn.at(-1);
  assert.equal(last.rows.length, 20);
  assert.deepEqual(last.rows.slice(0, 2), [26, 25]);
  assert.equal(last.total, 26); // page_count of a page of one
  // A completion whose cycle is shown already changes nothing.
  f.completed();
  await tick();
  assert.deepEqual(drawn.at(-1).rows.slice(0, 2), [26, 25]);
});

test('completions that pile up while a fetch runs fetch the page once', async () => {
  const s = server();
  for (let n = 1; n <= 3; n++) s.add(n);
  let release;
  const slow = (limit) => new Promise((r) => (release = () => r(s.fetchPage(limit))));
  const drawn = [];
  const f = followNewest({ fetchPage: slow, limit: 20, onChange: (rows) => drawn.push(rows.map((r) => r.number)) });
  f.set(s.all.slice());
  s.add(4);
  f.completed();
  s.add(5);
  f.completed();
  s.add(6);
  f.completed();
  release();
  await tick();
  release();
  await tick();
  await tick();
  assert.deepEqual(s.asked, [1, 20]);
  assert.deepEqual(drawn.at(-1), [6, 5, 4, 3, 2, 1]);
});

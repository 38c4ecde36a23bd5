import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { toolKinds, outcomeKinds, templateOf } from '../src/templates.js';

// The kind keywords the engine registers, read from its own lists.
function engineKinds(file) {
  const text = readFileSync(fileURLToPath(new URL(`../../../../../07_strategy/strategy/${file}`, import.meta.url)), 'utf8');
  return [...text.matchAll(/inline constexpr std::string_view k\w+ = "([a-z-]+)";/g)].map((m) => m[1]).sort();
}

test('the menu has a template of every tool and outcome kind, once', () => {
  const tools = toolKinds.map((k) => k.kind);
  const outcomes = outcomeKinds.map((k) => k.kind);
  assert.deepEqual([...tools].sort(), engineKinds('tool/kinds.h'));
  assert.deepEqual([...outcomes].sort(), engineKinds('outcome/kinds.h'));
});

test('each template names its kind and says what every member is', () => {
  for (const entry of [...toolKinds, ...outcomeKinds]) {
    assert.ok(entry.about, `${entry.kind} has no description`);
    const t = templateOf(entry);
    assert.equal(t.type, entry.kind);
    const names = entry.fields.map((f) => f.name);
    assert.equal(new Set(names).size, names.length, `${entry.kind} names a member twice`);
    for (const f of entry.fields) {
      assert.ok(f.about && !f.about.includes('\n'), `${entry.kind}.${f.name} lacks a one-line description`);
      assert.equal(f.name in t, !f.optional, `${entry.kind}.${f.name}`);
    }
  }
  // Each use is a fresh copy: inserting one cannot change the next.
  const a = templateOf(toolKinds[0]);
  a.condition.operator = 'x';
  assert.notEqual(templateOf(toolKinds[0]).condition.operator, 'x');
});

test('no tool template compares a candle value with itself', () => {
  // Such a condition ("close > close") never permits.
  for (const entry of toolKinds) {
    const t = templateOf(entry);
    const c = t.condition;
    if (!c || c.type !== 'candle' || t.field === undefined) continue;
    const sameCandle = t.field === c.field && (t.offset ?? 0) === (c.offset ?? 0) && t.length === undefined;
    assert.ok(!sameCandle, `${entry.kind} compares its candle value with itself`);
  }
});

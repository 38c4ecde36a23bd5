import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LiveFeed, backoffDelay, FeedStatus } from '../src/ws.js';

class FakeSocket {
  static all = [];
  constructor(url) {
    this.url = url;
    this.sent = [];
    this.readyState = 0;
    FakeSocket.all.push(this);
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen();
  }
  drop() {
    this.readyState = 3;
    this.onclose({ code: 1006 });
  }
  push(msg) {
    this.onmessage({ data: JSON.stringify(msg) });
  }
  topics() {
    return this.sent.map((m) => m.topic);
  }
}

function makeFeed() {
  FakeSocket.all = [];
  const timers = [];
  const feed = new LiveFeed({
    url: 'ws://h/api/ws',
    WebSocketImpl: FakeSocket,
    setTimer: (fn, ms) => {
      timers.push({ fn, ms });
      return timers.length;
    },
    clearTimer: () => {},
  });
  return { feed, timers, socket: () => FakeSocket.all[FakeSocket.all.length - 1] };
}

test('one subscription per topic, whatever the number of screens', () => {
  const { feed, socket } = makeFeed();
  const got = [];
  feed.start();
  const offA = feed.subscribe('update@engine.state', (p) => got.push(['a', p.action]));
  const offB = feed.subscribe('update@engine.state', (p) => got.push(['b', p.action]));
  socket().open();
  assert.deepEqual(socket().topics(), ['sub~update@engine.state']);
  socket().push({ payload: { action: 'start' }, topic: 'pub~update@engine.state' });
  socket().push({ payload: { action: 'x' }, topic: 'pub~update@engine.cycles.active' });
  assert.deepEqual(got, [['a', 'start'], ['b', 'start']]);
  offA();
  assert.deepEqual(socket().topics(), ['sub~update@engine.state']);
  offB();
  offB();
  assert.deepEqual(socket().topics(), ['sub~update@engine.state', 'unsub~update@engine.state']);
});

test('after the connection drops it reconnects with growing pauses and subscribes again', () => {
  const { feed, timers, socket } = makeFeed();
  const states = [];
  feed.onStatus((s) => states.push(s));
  feed.start();
  feed.subscribe('write@logs', () => {});
  feed.subscribe('update@exchange.live.candle.BTC_USDT.1hour', () => {});
  socket().open();
  const first = socket();
  first.drop();
  assert.equal(timers.length, 1);
  timers[0].fn();
  socket().drop();
  timers[1].fn();
  assert.ok(timers[1].ms > timers[0].ms);
  const third = socket();
  assert.notEqual(third, first);
  third.open();
  assert.deepEqual(third.topics(), ['sub~write@logs', 'sub~update@exchange.live.candle.BTC_USDT.1hour']);
  assert.deepEqual(states, [FeedStatus.closed, FeedStatus.connecting, FeedStatus.open, FeedStatus.closed, FeedStatus.connecting, FeedStatus.closed, FeedStatus.connecting, FeedStatus.open]);
  // A successful open starts the pauses from the beginning.
  third.drop();
  assert.equal(timers[2].ms, timers[0].ms);
});

test('a drop notice or a refused subscription reaches the screen and is not retried', () => {
  const { feed, socket } = makeFeed();
  const drops = [];
  feed.start();
  socket().open();
  feed.subscribe('update@exchange.live.ticker.BTC-USDT', () => {}, (r) => drops.push(r));
  feed.subscribe('update@nothing.here', () => {}, (r) => drops.push(r));
  const [tick, bad] = socket().sent;
  socket().push({ id: tick.id, success: true });
  socket().push({ id: bad.id, success: false });
  socket().push({ reason: 'invalid symbol', topic: 'drop~update@exchange.live.ticker.BTC-USDT' });
  assert.deepEqual(drops, ['subscription refused', 'invalid symbol']);
  socket().drop();
  feed.connect();
  socket().open();
  assert.deepEqual(socket().topics(), []);
});

test('stop closes for good and forgets the subscriptions', () => {
  const { feed, timers, socket } = makeFeed();
  feed.start();
  feed.subscribe('write@logs', () => {});
  socket().open();
  const s = socket();
  feed.stop();
  assert.equal(s.readyState, 3);
  assert.equal(timers.length, 0);
  assert.equal(feed.status, FeedStatus.closed);
  feed.start();
  socket().open();
  assert.deepEqual(socket().topics(), []);
});

test('backoff doubles up to its cap', () => {
  assert.deepEqual([0, 1, 2, 3, 5, 20].map((a) => backoffDelay(a)), [500, 1000, 2000, 4000, 15000, 15000]);
});

// The live feed: one WebSocket to /api/ws shared by every screen.
//
// Screens subscribe to topic texts with a handler and get an unsubscribe
// function back. The feed sends "sub~" once per topic however many screens
// follow it and "unsub~" when the last one leaves. When the connection
// drops (the server restarted, the network went away) it reconnects with a
// growing pause and subscribes every followed topic again, so screens never
// notice beyond the status they may show.

import { splitTopic } from './topics.js';

export const FeedStatus = Object.freeze({
  connecting: 'connecting',
  open: 'open',
  closed: 'closed',
});

export function backoffDelay(attempt, { base = 500, max = 15000 } = {}) {
  const d = base * 2 ** Math.min(attempt, 10);
  return Math.min(d, max);
}

export class LiveFeed {
  constructor({
    url,
    WebSocketImpl = globalThis.WebSocket,
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (t) => clearTimeout(t),
    backoff = backoffDelay,
  } = {}) {
    this.url = url;
    this.WebSocketImpl = WebSocketImpl;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.backoff = backoff;
    this.handlers = new Map(); // topic -> Set of {onMessage, onDrop}
    this.pending = new Map(); // request id -> {topic, kind}
    this.nextId = 1;
    this.socket = null;
    this.status = FeedStatus.closed;
    this.statusListeners = new Set();
    this.attempt = 0;
    this.timer = null;
    this.stopped = true;
    this.opens = 0;
  }

  start() {
    if (!this.stopped) return;
    this.stopped = false;
    this.connect();
  }

  // Closes the connection for good (logout); subscriptions are forgotten.
  stop() {
    this.stopped = true;
    if (this.timer) this.clearTimer(this.timer);
    this.timer = null;
    this.handlers.clear();
    this.pending.clear();
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onopen = s.onclose = s.onmessage = s.onerror = null;
      try {
        s.close(1000);
      } catch {
        /* already closed */
      }
    }
    this.setStatus(FeedStatus.closed);
  }

  onStatus(fn) {
    this.statusListeners.add(fn);
    fn(this.status, this.opens);
    return () => this.statusListeners.delete(fn);
  }

  setStatus(status) {
    if (this.status === status) return;
    this.status = status;
    for (const fn of this.statusListeners) fn(status, this.opens);
  }

  connect() {
    this.setStatus(FeedStatus.connecting);
    let socket;
    try {
      socket = new this.WebSocketImpl(this.url);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.attempt = 0;
      this.opens += 1;
      this.pending.clear();
      this.setStatus(FeedStatus.open);
      for (const topic of this.handlers.keys()) this.send('sub', topic);
    };
    socket.onmessage = (ev) => this.receive(ev.data);
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.setStatus(FeedStatus.closed);
      this.scheduleReconnect();
    };
    socket.onerror = () => {
      /* onclose follows */
    };
  }

  scheduleReconnect() {
    if (this.stopped || this.timer) return;
    const delay = this.backoff(this.attempt++);
    this.timer = this.setTimer(() => {
      this.timer = null;
      if (!this.stopped) this.connect();
    }, delay);
  }

  send(kind, topic) {
    const s = this.socket;
    if (!s || s.readyState !== 1) return;
    const id = this.nextId++;
    this.pending.set(id, { kind, topic });
    s.send(JSON.stringify({ id, topic: `${kind}~${topic}` }));
  }

  subscribe(topic, onMessage, onDrop) {
    let set = this.handlers.get(topic);
    const first = !set;
    if (!set) {
      set = new Set();
      this.handlers.set(topic, set);
    }
    const entry = { onMessage, onDrop };
    set.add(entry);
    if (first) this.send('sub', topic);
    return () => {
      const cur = this.handlers.get(topic);
      if (!cur || !cur.delete(entry)) return;
      if (cur.size === 0) {
        this.handlers.delete(topic);
        this.send('unsub', topic);
      }
    };
  }

  receive(data) {
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if ('success' in msg && 'id' in msg) {
      const req = this.pending.get(msg.id);
      this.pending.delete(msg.id);
      if (req && req.kind === 'sub' && msg.success === false) {
        // The server refuses only topics it does not know: asking again
        // after a reconnection would be refused the same way.
        this.dispatchDrop(req.topic, 'subscription refused');
        this.handlers.delete(req.topic);
      }
      return;
    }
    const { descriptor, topic } = splitTopic(msg.topic);
    if (descriptor === 'pub') {
      const set = this.handlers.get(topic);
      if (!set) return;
      for (const h of [...set]) {
        try {
          h.onMessage && h.onMessage(msg.payload, topic);
        } catch (err) {
          console.error(err);
        }
      }
    } else if (descriptor === 'drop') {
      // The server removed the subscription; following it again would be
      // refused the same way, so the screens are told instead.
      this.dispatchDrop(topic, msg.reason || 'dropped');
      this.handlers.delete(topic);
    }
  }

  dispatchDrop(topic, reason) {
    const set = this.handlers.get(topic);
    if (!set) return;
    for (const h of [...set]) h.onDrop && h.onDrop(reason, topic);
  }
}

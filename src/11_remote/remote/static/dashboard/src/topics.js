// The WebSocket topics the server publishes, as subscription texts.

export const Topics = Object.freeze({
  version: 'ping@version',
  engineConfigActivation: 'activation@engine.configs.active',
  engineSessionUpdate: 'update@engine.configs.active.session',
  engineState: 'update@engine.state',
  cycleStart: 'start@engine.cycles.active',
  cycleCompletion: 'completion@engine.cycles.active',
  exchangeConfigActivation: 'activation@exchange.configs.active',
  positions: 'update@exchange.live.positions',
  account: 'update@exchange.live.account',
  orders: 'update@exchange.orders',
  logs: 'write@logs',
});

export const tickerTopic = (symbol) => `update@exchange.live.ticker.${symbol}`;
export const candleTopic = (symbol, interval) =>
  `update@exchange.live.candle.${symbol}.${interval}`;

// Splits a received topic text "descriptor~operation@path" into its
// descriptor and the rest.
export function splitTopic(text) {
  if (typeof text !== 'string') return { descriptor: '', topic: '' };
  const i = text.indexOf('~');
  if (i < 0) return { descriptor: '', topic: text };
  return { descriptor: text.slice(0, i), topic: text.slice(i + 1) };
}

// Templates of every tool and outcome kind an engine configuration's
// strategies hold: each kind's members with a value that passes the
// server's checks and a line about each, so a strategy is put together
// from a menu instead of from memory. Loaded only by the engine
// configuration editor.

const CANDLE_FIELDS = 'open, high, low, close, volume or typical-price';
const OPERATORS = 'greater-than, greater-than-or-equal, less-than, less-than-or-equal, equal or not-equal';

// Members every node but the placeholders has; described, not inserted.
const common = [
  { name: 'context_id', optional: true, about: 'Optional name under which later nodes read this node\'s values ({{tools.<id>.value}})' },
  { name: 'description', value: '', about: 'A note for people; the engine ignores it' },
];

const candleWindow = (length) => [
  { name: 'length', value: length, about: 'Number of candles the indicator is computed over' },
  { name: 'offset', value: 0, about: 'Candles to skip back from the newest (0: end at the newest candle)' },
  { name: 'field', value: 'close', about: `Candle value used: ${CANDLE_FIELDS}` },
];

// A condition against the market: the tool's value compared with a candle
// or ticker value (or a constant).
const marketCondition = {
  name: 'condition',
  value: { type: 'candle', field: 'close', offset: 0, change: '0', multiply: false, operator: 'greater-than' },
  about: `Permits when value <operator> target. type: constant (with "target"), candle (a candle's "field" at "offset") or ticker ("field": last, ask, bid or volume); "change" is added to the target, or multiplies it with "multiply": true; operator: ${OPERATORS}`,
};
const constantCondition = (target, range) => ({
  name: 'condition',
  value: { type: 'constant', target, operator: 'greater-than' },
  about: `Permits when value <operator> target; the target is a constant${range ? ` (${range})` : ''}; operator: ${OPERATORS}`,
});

const indicator = (kind, about, length, extra = [], condition = marketCondition) => ({
  kind,
  about,
  fields: [...common, ...extra, ...candleWindow(length), condition],
});

const maType = (name = 'ma') => ({ name, value: 'simple', about: 'Moving average: simple, weighted, exponential, double-exponential or hull' });

const webHook = (method) => [
  { name: 'url', value: 'https://example.com/hook', about: `Address of your web hook (http or https); it gets a signed ${method} request` },
  { name: 'key', value: '', about: 'Sent as Custom-Key; secret: never shown again once saved' },
  { name: 'secret', value: '', about: 'Signs each request (Custom-Signature); secret: never shown again once saved' },
  { name: 'payload', value: ['{{symbol}}'], about: 'Texts sent as a JSON array; {{path}} is replaced by context data, {{path:default}} with a default' },
  { name: 'bind_err', value: false, about: 'For tests: true makes the node fail when the strategy starts' },
];

const sequence = (list, inner) => [
  ...common,
  { name: list, value: [inner, inner], about: `Two or more ${list}, run in order` },
  { name: 'operator', value: 'and', about: 'and: all must succeed; or: one is enough' },
  { name: 'mode', value: 'partial-serial', about: 'partial-serial: stop once the result is settled; full-serial: run every one' },
];

export const toolKinds = [
  indicator('sma', 'Simple moving average of a candle value, compared with a condition', 20),
  indicator('wma', 'Weighted moving average of a candle value, compared with a condition', 20),
  indicator('ema', 'Exponential moving average of a candle value, compared with a condition', 20),
  indicator('dema', 'Double exponential moving average, compared with a condition', 20),
  indicator('hma', 'Hull moving average (length 2 at least), compared with a condition', 20),
  indicator('bb', 'A Bollinger band (upper, lower or width), compared with a condition', 20, [
    maType(),
    { name: 'band', value: 'upper', about: 'Band compared: upper, lower or width' },
    { name: 'std_dev', value: '2', about: 'Band distance in standard deviations (above 0)' },
  ]),
  indicator('roc', 'Rate of change over the window, in percent, compared with a constant', 10, [], constantCondition('0')),
  indicator('rsi', 'Relative strength index (0 to 100), compared with a constant', 14, [], constantCondition('70', '0 to 100')),
  indicator('stoch', 'Stochastic oscillator (0 to 100), compared with a constant', 14, [], constantCondition('80', '0 to 100')),
  indicator('stoch-rsi', 'Stochastic RSI (0 to 100), compared with a constant', 14, [], constantCondition('80', '0 to 100')),
  indicator('cci', 'Commodity channel index, compared with a constant', 20, [maType()], constantCondition('100')),
  indicator('aroon', 'Aroon up or down (0 to 100), compared with a constant', 25, [{ name: 'trend', value: 'up', about: 'Line compared: up or down' }], constantCondition('70', '0 to 100')),
  {
    kind: 'macd',
    about: 'Difference of two moving averages (ma1 - ma2), compared with a constant',
    fields: [
      ...common,
      { name: 'ma1', value: { type: 'exponential', field: 'close', length: 12, offset: 0 }, about: `First average: type (simple, weighted, exponential, double-exponential, hull), field (${CANDLE_FIELDS}), length and offset in candles` },
      { name: 'ma2', value: { type: 'exponential', field: 'close', length: 26, offset: 0 }, about: 'Second average, subtracted from the first; same members' },
      constantCondition('0'),
    ],
  },
  {
    kind: 'candle',
    about: 'One value of one recent candle, compared with a condition',
    fields: [
      ...common,
      { name: 'offset', value: 0, about: 'Which candle: 0 the newest, 1 the one before, …' },
      { name: 'field', value: 'close', about: `Candle value used: ${CANDLE_FIELDS}` },
      // Against the candle before: the newest close compared with itself
      // would never permit.
      { ...marketCondition, value: { ...marketCondition.value, offset: 1 } },
    ],
  },
  {
    kind: 'ticker',
    about: 'One value of the current ticker, compared with a condition (back-tests always permit)',
    fields: [...common, { name: 'field', value: 'last', about: 'Ticker value used: last, ask, bid, change, percent_change or volume' }, marketCondition],
  },
  {
    kind: 'position',
    about: 'Quantity held of the base (or quote) asset, compared with a constant (back-tests always permit)',
    fields: [...common, { name: 'quote_asset', value: false, about: 'true: the quote asset\'s position (USDT of BTC_USDT) instead of the base asset\'s' }, constantCondition('0', '0 or more')],
  },
  {
    kind: 'order-matcher',
    about: 'Counts the symbol\'s orders of one status in a time window that pass a filter, compared with a constant (back-tests always permit)',
    fields: [
      ...common,
      { name: 'side', value: 'buy', about: 'buy, sell, or empty for both' },
      { name: 'status', value: 'filled', about: 'Order status counted: open, filled, partially_filled or cancelled' },
      { name: 'field', value: 'price', about: 'Order value the filter tests: price, filled_quantity or total_quantity' },
      { name: 'limit', value: 100, about: 'Most orders asked from the exchange' },
      { name: 'start_time_delta', value: '24h', about: 'Window start, this long before now (longer than end_time_delta)' },
      { name: 'end_time_delta', value: '1s', about: 'Window end, this long before now' },
      { name: 'filter', value: { type: 'ticker', field: 'bid', change: '0', multiply: false, operator: 'greater-than' }, about: `Which orders count: order value <operator> target; type constant, candle or ticker; operator: ${OPERATORS}` },
      constantCondition('0', '0 or more'),
    ],
  },
  {
    kind: 'curfew',
    about: 'Permits only when the run\'s time falls on one of its cron schedules',
    fields: [
      ...common,
      { name: 'time_zone', value: 'UTC', about: 'Time zone the schedules are read in (an IANA name such as Europe/Berlin)' },
      { name: 'schedules', value: ['* 9-17 * * 1-5'], about: 'Cron expressions: minute hour day-of-month month day-of-week (an optional leading second), or @hourly, @daily, …' },
      { name: 'bind_err', value: false, about: 'For tests: true makes the tool fail when the strategy starts' },
    ],
  },
  {
    kind: 'repeater',
    about: 'Runs its trigger tool; once it permits, keeps permitting for a while without running it',
    fields: [
      ...common,
      { name: 'trigger', value: [{ type: 'placeholder', permit: true }], about: 'Exactly one tool, of any kind' },
      { name: 'duration', value: '1h', about: 'How long a permit of the trigger lasts' },
    ],
  },
  { kind: 'sequence', about: 'Combines two or more tools with and / or', fields: sequence('tools', { type: 'placeholder', permit: true }) },
  {
    kind: 'placeholder',
    about: 'Stands in for a tool: permits or refuses as set',
    fields: [
      { name: 'permit', value: true, about: 'Whether it permits' },
      { name: 'bind_err', value: false, about: 'For tests: true makes the tool fail when the strategy starts' },
    ],
  },
  { kind: 'custom', about: 'Asks your own web hook whether to go on; it answers {"permit": true or false}', fields: [...common, ...webHook('GET')] },
  {
    kind: 'telegram-matcher',
    about: 'Counts the Telegram messages matched since the last run, compared with a constant (needs Telegram in "scouts")',
    fields: [
      ...common,
      { name: 'chatrooms', value: [0], about: 'Ids of the chats whose messages count (at least one)' },
      { name: 'usernames', value: ['someone'], about: 'Telegram user names whose messages count (at least one)' },
      { name: 'patterns', value: ['buy {{symbol}}'], about: 'Regular expressions a message must match; {{path}} is filled from context data' },
      constantCondition('0', '0 or more'),
    ],
  },
];

export const outcomeKinds = [
  {
    kind: 'order-placer',
    about: 'Places one order for the symbol, priced at the ticker',
    fields: [
      ...common,
      { name: 'side', value: 'buy', about: 'buy (paid from the quote asset) or sell (of the base asset)' },
      { name: 'percent', value: true, about: 'true: quantity is a percentage of what is available; false: a base-asset quantity' },
      { name: 'quantity', value: '10', about: 'How much: a percentage (percent true) or a base quantity, capped by what is available' },
      { name: 'price', value: 'ask', about: 'Ticker price the order is placed at: last, ask or bid' },
    ],
  },
  {
    kind: 'order-canceller',
    about: 'Cancels the symbol\'s open orders',
    fields: [...common, { name: 'side', value: '', about: 'buy or sell to cancel one side only; empty for both' }],
  },
  {
    kind: 'telegram-sender',
    about: 'Sends a Telegram message (needs Telegram in "scouts")',
    fields: [
      ...common,
      { name: 'chatrooms', value: [0], about: 'Chat ids to send to (at least one)' },
      { name: 'message', value: 'Strategy ran for {{symbol}}', about: 'Text sent; {{path}} is filled from context data' },
      { name: 'bind_err', value: false, about: 'For tests: true makes the outcome fail when the strategy starts' },
    ],
  },
  { kind: 'custom', about: 'Notifies your own web hook, which answers 204', fields: [...common, ...webHook('POST')] },
  { kind: 'sequence', about: 'Runs two or more outcomes and combines their success with and / or', fields: sequence('outcomes', { type: 'placeholder' }) },
  {
    kind: 'placeholder',
    about: 'Stands in for an outcome: does nothing, always succeeds',
    fields: [{ name: 'bind_err', value: false, about: 'For tests: true makes the outcome fail when the strategy starts' }],
  },
];

// The JSON value of a kind's template: "type" first, then each member that
// is inserted.
export function templateOf(entry) {
  const out = { type: entry.kind };
  for (const f of entry.fields) if (!f.optional) out[f.name] = JSON.parse(JSON.stringify(f.value));
  return out;
}

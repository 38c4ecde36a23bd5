// Formatting of the server's values: decimals arrive as digit strings,
// times as RFC 3339 texts (UTC), durations as duration texts ("1h2m3.5s").

const ZERO_TIME_PREFIX = '0001-01-01T00:00:00';

export function isZeroTime(t) {
  return !t || (typeof t === 'string' && t.startsWith(ZERO_TIME_PREFIX));
}

export function formatTime(t, { withSeconds = true } = {}) {
  if (isZeroTime(t)) return '—';
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return String(t);
  const pad = (n) => String(n).padStart(2, '0');
  const date = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}${withSeconds ? `:${pad(d.getSeconds())}` : ''}`;
  return `${date} ${time}`;
}

export function relativeTime(t, now = Date.now()) {
  if (isZeroTime(t)) return '—';
  const ms = now - new Date(t).getTime();
  if (Number.isNaN(ms)) return String(t);
  const s = Math.round(Math.abs(ms) / 1000);
  const suffix = ms >= 0 ? ' ago' : ' from now';
  if (s < 5) return 'just now';
  if (s < 60) return `${s}s${suffix}`;
  if (s < 3600) return `${Math.floor(s / 60)}m${suffix}`;
  if (s < 86400) return `${Math.floor(s / 3600)}h${suffix}`;
  return `${Math.floor(s / 86400)}d${suffix}`;
}

const UNIT_MS = { h: 3600e3, m: 60e3, s: 1e3, ms: 1, us: 1e-3, 'µs': 1e-3, 'μs': 1e-3, ns: 1e-6 };

// Reads a duration text ("1h0m0s", "250ms", "-1.5s", "0s") as
// milliseconds; null when it is not one.
export function parseDuration(text) {
  if (typeof text !== 'string') return null;
  let s = text.trim();
  if (s === '' || s === '0') return 0;
  let sign = 1;
  if (s[0] === '-' || s[0] === '+') {
    if (s[0] === '-') sign = -1;
    s = s.slice(1);
  }
  const re = /(\d+(?:\.\d*)?|\.\d+)(h|ms|us|µs|μs|ns|m|s)/y;
  let total = 0;
  let pos = 0;
  while (pos < s.length) {
    re.lastIndex = pos;
    const m = re.exec(s);
    if (!m) return null;
    total += parseFloat(m[1]) * UNIT_MS[m[2]];
    pos = re.lastIndex;
  }
  return sign * total;
}

// A short human form of a duration text: "3d 4h", "12m 5s", "250ms".
export function humanDuration(text) {
  const ms = typeof text === 'number' ? text : parseDuration(text);
  if (ms === null) return String(text ?? '');
  if (ms < 1000) return `${Math.round(ms)}ms`;
  let s = Math.floor(ms / 1000);
  const d = Math.floor(s / 86400);
  s -= d * 86400;
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  const parts = [];
  if (d) parts.push(`${d}d`);
  if (h) parts.push(`${h}h`);
  if (m && parts.length < 2) parts.push(`${m}m`);
  if (parts.length < 2 && (s || parts.length === 0)) parts.push(`${s}s`);
  return parts.slice(0, 2).join(' ');
}

// Decimals stay strings: they may hold more digits than a double. This
// groups the integer part and drops trailing zeros; every other digit the
// server sent stays (a price of 0.000000012227 is no "0.00000001"), unless
// a caller caps the fraction (percentages, volumes).
export function formatDecimal(value, { maxFraction = Infinity } = {}) {
  if (value === null || value === undefined || value === '') return '—';
  const text = String(value).trim();
  const m = /^(-?)(\d*)(?:\.(\d*))?$/.exec(text);
  if (!m) return text;
  const [, sign, intPart, fracPart = ''] = m;
  const grouped = (intPart || '0').replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  let frac = fracPart.slice(0, maxFraction).replace(/0+$/, '');
  return `${sign}${grouped}${frac ? `.${frac}` : ''}`;
}

// "1 strategy", "3 strategies".
export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

export const LogLevels = Object.freeze(['debug', 'info', 'warn', 'error']);

// The log record's "level" is the level number (0 debug to 3 error); a
// name is taken as it is.
export function levelName(level) {
  if (typeof level === 'number') return LogLevels[level] ?? String(level);
  if (typeof level === 'string' && /^\d+$/.test(level)) return LogLevels[Number(level)] ?? level;
  return String(level ?? '');
}

// The name rule of configuration and user names.
export const NAME_RULE = /^[\w.-]+$/;

// The name a file import takes when none is given: the first run of
// letters, digits, underscores, hyphens and dots of the base name without
// its extension.
export function nameFromFile(fileName) {
  const base = String(fileName).split(/[\\/]/).pop();
  const dot = base.lastIndexOf('.');
  const stem = dot > 0 ? base.slice(0, dot) : base;
  const m = /[\w.-]+/.exec(stem);
  return m ? m[0] : '';
}

// When a record id was made: its first 32 bits (of 20 base32hex letters,
// "0-9a-v") are the Unix seconds. null for anything else.
export function idTime(id) {
  if (typeof id !== 'string' || !/^[0-9a-v]{20}$/.test(id)) return null;
  let seconds = 0;
  for (let i = 0; i < 7; i++) seconds = seconds * 32 + parseInt(id[i], 32);
  // 7 letters are 35 bits: the last 3 belong to the next field.
  return new Date(Math.floor(seconds / 8) * 1000);
}

// Interval codes for people: "3mins" -> "3 minutes", "1hour" -> "1 hour".
const intervalUnits = { min: 'minute', mins: 'minutes', hour: 'hour', hours: 'hours', day: 'day', days: 'days', week: 'week', weeks: 'weeks', month: 'month', months: 'months', year: 'year', years: 'years' };
export function intervalName(code) {
  const m = /^(\d+)([a-z]+)$/.exec(String(code || ''));
  if (!m || !intervalUnits[m[2]]) return String(code || '');
  return `${m[1]} ${intervalUnits[m[2]]}`;
}

// The browser's time zone, as shown where times are.
export function localZoneName() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
  } catch {
    return 'local time';
  }
}

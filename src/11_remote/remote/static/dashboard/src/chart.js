// The candle chart: lightweight-charts with the server's candles
// ({"opened_at", "open", "high", "low", "close", "volume"}, decimals as
// strings) turned into its bars, updated in place from the candle topic.

import { createChart, CrosshairMode } from 'lightweight-charts';

// The chart lays out its time scale (where days, months and years begin)
// in UTC. It is given the browser's wall-clock times written as UTC
// instead, so its day marks stand at local midnight; every label reads
// them back with the UTC getters. (Where the clock goes back an hour, the
// two bars of that hour share one place.)
const pad = (n) => String(n).padStart(2, '0');
export function chartTime(ms) {
  return Math.floor(ms / 1000) - new Date(ms).getTimezoneOffset() * 60;
}
export function localTimeLabel(seconds, { withSeconds = false } = {}) {
  const d = new Date(seconds * 1000);
  const date = `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
  return `${date} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}${withSeconds ? `:${pad(d.getUTCSeconds())}` : ''}`;
}
// Tick marks by the chart's mark kinds: year, month, day of month, time,
// time with seconds.
export function localTickMark(seconds, kind) {
  const d = new Date(seconds * 1000);
  switch (kind) {
    case 0:
      return String(d.getUTCFullYear());
    case 1:
      return d.toLocaleString(undefined, { month: 'short', timeZone: 'UTC' });
    case 2:
      return String(d.getUTCDate());
    case 4:
      return `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
    default:
      return `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
  }
}

export function toBar(c) {
  return {
    time: chartTime(new Date(c.opened_at).getTime()),
    open: Number(c.open),
    high: Number(c.high),
    low: Number(c.low),
    close: Number(c.close),
  };
}

// The price digits to show: as many fractional digits as the prices
// carry (at least 2, at most 12), so 0.000123 does not read 0.00.
export function pricePrecision(candles) {
  let digits = 2;
  for (const c of candles || []) {
    for (const k of ['open', 'high', 'low', 'close']) {
      const m = /\.(\d*?)0*$/.exec(String(c[k] ?? ''));
      if (m) digits = Math.max(digits, m[1].length);
    }
  }
  return Math.min(digits, 12);
}

// Bars in ascending time with one bar per time (the newest wins), as the
// chart requires.
export function toBars(candles) {
  const byTime = new Map();
  for (const c of candles || []) {
    const b = toBar(c);
    if (Number.isFinite(b.time)) byTime.set(b.time, b);
  }
  return [...byTime.values()].sort((a, b) => a.time - b.time);
}

// The candles by bar time and which one the legend shows: the one under
// the pointer while there is one (live candles change the newest bar, not
// the one being read), the newest otherwise.
export function legendTracker() {
  const byTime = new Map();
  let last = 0;
  let pointed = null;
  return {
    reset(candles) {
      byTime.clear();
      last = 0;
      pointed = null;
      for (const c of candles || []) {
        const t = toBar(c).time;
        if (Number.isFinite(t)) {
          byTime.set(t, c);
          last = Math.max(last, t);
        }
      }
    },
    // A live candle; false when it is older than the newest and not drawn.
    add(candle) {
      const t = toBar(candle).time;
      if (!Number.isFinite(t) || t < last) return false;
      byTime.set(t, candle);
      last = t;
      return true;
    },
    point(time) {
      pointed = time !== undefined && time !== null && byTime.has(time) ? time : null;
    },
    current() {
      return (pointed !== null && byTime.get(pointed)) || byTime.get(last);
    },
  };
}

// legend: an element that shows the candle under the pointer (the newest
// when the pointer is elsewhere).
export function candleChart(container, { height = 380, legend = null } = {}) {
  const css = getComputedStyle(document.documentElement);
  const color = (name, fallback) => css.getPropertyValue(name).trim() || fallback;
  const chart = createChart(container, {
    height,
    autoSize: true,
    layout: {
      background: { color: color('--surface', '#ffffff') },
      textColor: color('--text-muted', '#5b6472'),
      fontFamily: 'Inter, system-ui, sans-serif',
    },
    grid: {
      vertLines: { color: color('--grid', '#eef1f5') },
      horzLines: { color: color('--grid', '#eef1f5') },
    },
    crosshair: { mode: CrosshairMode.Normal },
    localization: { timeFormatter: (t) => localTimeLabel(t) },
    rightPriceScale: { borderVisible: false },
    timeScale: { borderVisible: false, timeVisible: true, secondsVisible: false, tickMarkFormatter: localTickMark },
  });
  const series = chart.addCandlestickSeries({
    upColor: '#16a34a',
    downColor: '#dc2626',
    borderVisible: false,
    wickUpColor: '#16a34a',
    wickDownColor: '#dc2626',
  });
  let precision = 2;
  const shown = legendTracker();
  const showLegend = (candle) => {
    if (!legend) return;
    legend.replaceChildren();
    if (!candle) return;
    const fields = [['O', candle.open], ['H', candle.high], ['L', candle.low], ['C', candle.close], ['V', candle.volume]];
    legend.append(localTimeLabel(toBar(candle).time));
    for (const [name, v] of fields) {
      const part = document.createElement('span');
      const b = document.createElement('b');
      b.textContent = name;
      part.append(b, ` ${v ?? '—'}`);
      legend.append(' ', part);
    }
  };
  chart.subscribeCrosshairMove((param) => {
    shown.point(param ? param.time : null);
    showLegend(shown.current());
  });
  const setPrecision = (candles) => {
    const p = Math.max(precision, pricePrecision(candles));
    if (p === precision && series.options().priceFormat.precision === p) return;
    precision = p;
    series.applyOptions({ priceFormat: { type: 'price', precision: p, minMove: Number(`1e-${p}`) } });
  };
  return {
    chart,
    setCandles(candles) {
      const bars = toBars(candles);
      shown.reset(candles);
      precision = 2;
      setPrecision(candles);
      series.setData(bars);
      chart.timeScale().fitContent();
      showLegend(shown.current());
    },
    // A live candle: the open one changes in place, a newer one is added;
    // an older one than the last shown cannot be drawn and is skipped.
    update(candle) {
      if (!shown.add(candle)) return;
      setPrecision([candle]);
      series.update(toBar(candle));
      showLegend(shown.current());
    },
    setMarkers(markers) {
      series.setMarkers(markers);
    },
    destroy() {
      chart.remove();
    },
  };
}

// The candle chart: lightweight-charts with the server's candles
// ({"opened_at", "open", "high", "low", "close", "volume"}, decimals as
// strings) turned into its bars, updated in place from the candle topic.

import { createChart, CrosshairMode } from 'lightweight-charts';

// The chart draws in UTC; its labels are written in the browser's own zone,
// as every other time on the page.
const pad = (n) => String(n).padStart(2, '0');
export function localTimeLabel(seconds, { withSeconds = false } = {}) {
  const d = new Date(seconds * 1000);
  const date = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  return `${date} ${pad(d.getHours())}:${pad(d.getMinutes())}${withSeconds ? `:${pad(d.getSeconds())}` : ''}`;
}
// Tick marks by the chart's mark kinds: year, month, day of month, time,
// time with seconds.
export function localTickMark(seconds, kind) {
  const d = new Date(seconds * 1000);
  switch (kind) {
    case 0:
      return String(d.getFullYear());
    case 1:
      return d.toLocaleString(undefined, { month: 'short' });
    case 2:
      return String(d.getDate());
    case 4:
      return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
    default:
      return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  }
}

export function toBar(c) {
  return {
    time: Math.floor(new Date(c.opened_at).getTime() / 1000),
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
  let last = 0;
  let precision = 2;
  const byTime = new Map(); // bar time -> the server's candle, for the legend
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
  const newest = () => byTime.get(last);
  chart.subscribeCrosshairMove((param) => showLegend(param && param.time !== undefined ? byTime.get(param.time) || newest() : newest()));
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
      byTime.clear();
      for (const c of candles || []) {
        const t = toBar(c).time;
        if (Number.isFinite(t)) byTime.set(t, c);
      }
      precision = 2;
      setPrecision(candles);
      series.setData(bars);
      last = bars.length ? bars[bars.length - 1].time : 0;
      chart.timeScale().fitContent();
      showLegend(newest());
    },
    // A live candle: the open one changes in place, a newer one is added;
    // an older one than the last shown cannot be drawn and is skipped.
    update(candle) {
      const b = toBar(candle);
      if (!Number.isFinite(b.time) || b.time < last) return;
      byTime.set(b.time, candle);
      setPrecision([candle]);
      series.update(b);
      last = b.time;
      showLegend(newest());
    },
    setMarkers(markers) {
      series.setMarkers(markers);
    },
    destroy() {
      chart.remove();
    },
  };
}

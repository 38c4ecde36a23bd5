// The candle chart: lightweight-charts with the server's candles
// ({"opened_at", "open", "high", "low", "close", "volume"}, decimals as
// strings) turned into its bars, updated in place from the candle topic.

import { createChart, CrosshairMode } from 'lightweight-charts';

export function toBar(c) {
  return {
    time: Math.floor(new Date(c.opened_at).getTime() / 1000),
    open: Number(c.open),
    high: Number(c.high),
    low: Number(c.low),
    close: Number(c.close),
  };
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

export function candleChart(container, { height = 380 } = {}) {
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
    rightPriceScale: { borderVisible: false },
    timeScale: { borderVisible: false, timeVisible: true, secondsVisible: false },
  });
  const series = chart.addCandlestickSeries({
    upColor: '#16a34a',
    downColor: '#dc2626',
    borderVisible: false,
    wickUpColor: '#16a34a',
    wickDownColor: '#dc2626',
  });
  let last = 0;
  return {
    chart,
    setCandles(candles) {
      const bars = toBars(candles);
      series.setData(bars);
      last = bars.length ? bars[bars.length - 1].time : 0;
      chart.timeScale().fitContent();
    },
    // A live candle: the open one changes in place, a newer one is added;
    // an older one than the last shown cannot be drawn and is skipped.
    update(candle) {
      const b = toBar(candle);
      if (!Number.isFinite(b.time) || b.time < last) return;
      series.update(b);
      last = b.time;
    },
    setMarkers(markers) {
      series.setMarkers(markers);
    },
    destroy() {
      chart.remove();
    },
  };
}

// Reading cycle and back-test reports at a glance: a verdict for every
// strategy run, tool and outcome.

export const Verdict = Object.freeze({
  permitted: 'permitted',
  notPermitted: 'not-permitted',
  interrupted: 'interrupted',
  failed: 'failed',
});

export function toolVerdict(report) {
  if (!report || typeof report !== 'object') return Verdict.failed;
  if (typeof report.error === 'string' && report.error !== '') {
    return report.error === 'interrupted' ? Verdict.interrupted : Verdict.failed;
  }
  return report.permit === true ? Verdict.permitted : Verdict.notPermitted;
}

export function outcomeVerdict(report) {
  if (!report || typeof report !== 'object') return Verdict.failed;
  if (typeof report.error === 'string' && report.error !== '') {
    return report.error === 'interrupted' ? Verdict.interrupted : Verdict.failed;
  }
  return Verdict.permitted;
}

// One strategy entry of a cycle report: {"interrupted": true}, or the
// strategy run's report whose "outcomes" is present exactly when every tool
// permitted.
export function strategyVerdict(entry) {
  if (!entry || typeof entry !== 'object') return Verdict.failed;
  if (entry.interrupted === true) return Verdict.interrupted;
  const outcomes = Array.isArray(entry.outcomes) ? entry.outcomes : [];
  if (outcomes.length > 0) return Verdict.permitted;
  return Verdict.notPermitted;
}

// Flattens a cycle report into rows: one per symbol and strategy, with the
// verdicts of its tools and outcomes and the counts the list shows.
export function summarizeCycleReport(report) {
  const rows = [];
  const totals = { permitted: 0, notPermitted: 0, interrupted: 0, failedNodes: 0 };
  const symbols = (report && report.symbols) || {};
  for (const symbol of Object.keys(symbols).sort()) {
    const strategies = symbols[symbol] || {};
    for (const name of Object.keys(strategies).sort()) {
      const entry = strategies[name];
      const verdict = strategyVerdict(entry);
      const tools = (Array.isArray(entry && entry.tools) ? entry.tools : []).map((t) => ({
        type: t && t.type,
        verdict: toolVerdict(t),
        report: t,
      }));
      const outcomes = (Array.isArray(entry && entry.outcomes) ? entry.outcomes : []).map((o) => ({
        type: o && o.type,
        verdict: outcomeVerdict(o),
        report: o,
      }));
      const failed =
        tools.filter((t) => t.verdict === Verdict.failed).length +
        outcomes.filter((o) => o.verdict === Verdict.failed).length;
      totals.failedNodes += failed;
      if (verdict === Verdict.permitted) totals.permitted++;
      else if (verdict === Verdict.interrupted) totals.interrupted++;
      else totals.notPermitted++;
      const candles = entry && entry.exchange && Array.isArray(entry.exchange.candles) ? entry.exchange.candles : null;
      rows.push({
        symbol,
        strategy: name,
        verdict,
        tools,
        outcomes,
        failed,
        startedAt: entry && entry.started_at,
        completedAt: entry && entry.completed_at,
        candleCount: candles ? candles.length : null,
      });
    }
  }
  return { rows, totals };
}

// A back-test frame permits when every tool report of it permits.
export function frameVerdict(frame) {
  if (!Array.isArray(frame)) return Verdict.failed;
  let verdict = Verdict.permitted;
  for (const r of frame) {
    const v = toolVerdict(r);
    if (v === Verdict.failed || v === Verdict.interrupted) return v;
    if (v === Verdict.notPermitted) verdict = Verdict.notPermitted;
  }
  return verdict;
}

// Places each back-test frame on the candle it was judged at: frame i sees
// the window ending at candle i + L - 1, L being the window size, so the
// candles fetched are L - 1 + frames.
export function frameMarkers(backReport) {
  const candles = (backReport && backReport.exchange && backReport.exchange.candles) || null;
  const frames = (backReport && backReport.frames) || [];
  const out = [];
  if (!Array.isArray(candles) || candles.length === 0) {
    frames.forEach((f, i) => out.push({ index: i, candle: null, verdict: frameVerdict(f) }));
    return out;
  }
  const window = Math.max(1, candles.length - frames.length + 1);
  frames.forEach((f, i) => {
    const c = candles[Math.min(candles.length - 1, i + window - 1)];
    out.push({ index: i, candle: c, verdict: frameVerdict(f) });
  });
  return out;
}

// The engine at a glance: its state with start, stop and restart, the
// running cycle, the active engine and exchange configurations with the
// symbol session, and the latest cycles.

import { h, clear, card, badge, errorBox, errorText, toast, confirmDialog, table } from '../dom.js';
import { Topics } from '../topics.js';
import { formatTime, relativeTime, humanDuration, isZeroTime, parseDuration, plural } from '../format.js';
import { summarizeCycleReport } from '../report.js';
import { cycleSummaryBadges, sessionCell, followNewest } from './cycles.js';

export function engineView(ctx, el) {
  // What the screen has pending ends with it: feed subscriptions, ticking
  // timers and delayed reloads; answers that arrive later are dropped.
  const life = {
    alive: true,
    subs: [],
    timers: [],
    later(fn, ms) {
      const t = setTimeout(() => {
        life.timers = life.timers.filter((x) => x !== t);
        if (life.alive) fn();
      }, ms);
      life.timers.push(t);
    },
    every(fn, ms) {
      life.timers.push(setInterval(() => life.alive && fn(), ms));
    },
  };
  const grid = h('div', { class: 'grid two' });
  el.append(h('div', { class: 'page-head' }, h('h1', null, 'Engine')), grid);

  if (ctx.can('engine-state-read')) grid.append(stateCard(ctx, life));
  if (ctx.can('engine-cycles-read')) grid.append(activeCycleCard(ctx, life));
  if (ctx.can('engine-configs-read')) grid.append(activeEngineConfigCard(ctx, life));
  if (ctx.can('exchange-configs-read')) grid.append(activeExchangeConfigCard(ctx, life));
  if (ctx.can('engine-cycles-read')) el.append(latestCyclesCard(ctx, life));

  return () => {
    life.alive = false;
    life.subs.forEach((f) => f());
    life.timers.forEach((t) => {
      clearTimeout(t);
      clearInterval(t);
    });
  };
}

// Sets a text only when it differs, so a ticking redraw touches nothing
// else (a focused button keeps its focus, a click is never lost).
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function stateCard(ctx, life) {
  const loading = h('p', { class: 'muted' }, 'Loading…');
  const body = h('div', { class: 'state-body' }, loading);
  const el = card('State', body);
  let state = null;
  let fetchedAt = 0;
  const canWrite = ctx.can('engine-state-write');
  const message = h('div', { class: 'form-message', role: 'alert' });

  const act = async (action, hard, question) => {
    if (question && !(await confirmDialog(question.title, question.body, { confirm: question.confirm, danger: hard }))) return;
    message.textContent = '';
    try {
      await ctx.api.engineAction(action, hard);
      toast(`${action} requested`);
    } catch (err) {
      // A start that cannot begin says why; the cause stays on the card.
      if (life.alive) message.textContent = `The engine did not ${action}: ${errorText(err)}`;
    }
  };
  const dot = h('span', { class: 'dot', 'aria-hidden': 'true' });
  const stateText = h('strong', { class: 'state-text' });
  const since = h('span', { class: 'muted' });
  const reason = h('p', { class: 'stop-reason notice warn', hidden: true });
  const uptime = h('p', { class: 'muted small uptime' });
  const startButton = h('button', { type: 'button', class: 'primary', onclick: () => act('start', false) }, 'Start');
  const stopButton = h('button', { type: 'button', onclick: () => act('stop', false, null), title: 'stop after the running cycle' }, 'Stop');
  const stopNowButton = h(
    'button',
    {
      type: 'button',
      class: 'danger',
      onclick: () => act('stop', true, { title: 'Stop now?', body: 'A hard stop cancels the running cycle: its strategies are marked interrupted.', confirm: 'Stop now' }),
    },
    'Stop now',
  );
  const restartButton = h('button', { type: 'button', onclick: () => act('restart', false) }, 'Restart');
  const built = h(
    'div',
    null,
    h('div', { class: 'state-line' }, dot, stateText, since),
    reason,
    uptime,
    canWrite ? h('div', { class: 'actions left' }, startButton, stopButton, stopNowButton, restartButton) : h('p', { class: 'muted small' }, 'You may watch the engine but not start or stop it.'),
    message,
  );

  const render = () => {
    if (!state) return;
    if (!built.isConnected) clear(body, built);
    const running = state.running;
    dot.className = `dot ${running ? 'on' : 'off'}`;
    stateText.dataset.state = running ? 'running' : 'stopped';
    setText(stateText, running ? 'Running' : 'Stopped');
    setText(since, ` since ${formatTime(state.changed_at)} (${relativeTime(state.changed_at)})`);
    const why = !running && typeof state.stop_reason === 'string' && state.stop_reason ? state.stop_reason : '';
    reason.hidden = !why;
    setText(reason, why ? `Stopped by the engine: ${why}` : '');
    setText(uptime, `Process up for ${humanDuration((state.uptimeMs || 0) + (Date.now() - fetchedAt))}`);
    startButton.disabled = running;
    stopButton.disabled = !running;
    stopNowButton.disabled = !running;
  };

  const load = async () => {
    try {
      const s = await ctx.api.engineState();
      if (!life.alive) return;
      state = { ...s, uptimeMs: parseDuration(s.uptime) || 0 };
      fetchedAt = Date.now();
      render();
    } catch (err) {
      if (life.alive) clear(body, errorBox(err));
    }
  };
  load();
  life.subs.push(
    ctx.feed.subscribe(Topics.engineState, (p) => {
      if (!p) return;
      if (p.action === 'start' || p.action === 'stop' || p.action === 'shutdown') {
        load();
      }
    }),
  );
  life.every(render, 1000);
  return el;
}

function activeCycleCard(ctx, life) {
  const body = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  const el = card('Running cycle', body);
  let cycle = null;
  let missing = null;
  const render = () => {
    if (missing) {
      clear(body, h('p', { class: 'muted' }, missing));
      return;
    }
    if (!cycle) return;
    const between = isZeroTime(cycle.started_at);
    clear(
      body,
      h(
        'dl',
        { class: 'facts' },
        h('dt', null, 'Session'),
        h('dd', null, h('code', null, cycle.session_id)),
        h('dt', null, 'Cycle'),
        h('dd', { class: 'cycle-number' }, cycle.number ? `#${cycle.number}` : 'none yet'),
        h('dt', null, 'Status'),
        h('dd', null, between ? badge('waiting for the next cycle', 'muted') : badge(`running for ${humanDuration(Date.now() - new Date(cycle.started_at).getTime())}`, 'info')),
      ),
    );
  };
  const load = async () => {
    try {
      const c = await ctx.api.activeCycle();
      if (!life.alive) return;
      cycle = c;
      missing = null;
    } catch (err) {
      if (!life.alive) return;
      cycle = null;
      missing = err.status === 404 ? 'No cycle session: the engine is not running.' : errorText(err);
    }
    render();
  };
  load();
  life.subs.push(
    ctx.feed.subscribe(Topics.cycleStart, (p) => {
      cycle = { session_id: p.session_id, number: p.number, started_at: p.started_at };
      missing = null;
      render();
    }),
    ctx.feed.subscribe(Topics.cycleCompletion, (p) => {
      if (cycle) cycle = { ...cycle, number: p.number, started_at: '0001-01-01T00:00:00Z' };
      render();
    }),
    ctx.feed.subscribe(Topics.engineState, () => life.later(load, 400)),
  );
  life.every(render, 1000);
  return el;
}

function sessionTable(ctx, snapshot, reload) {
  const canWrite = ctx.can('engine-configs-write');
  const lineup = (snapshot.config.scheme && snapshot.config.scheme.engine && snapshot.config.scheme.engine.symbol && snapshot.config.scheme.engine.symbol.lineup) || {};
  const sessions = (snapshot.session && snapshot.session.symbols) || {};
  const symbols = [...new Set([...Object.keys(lineup), ...Object.keys(sessions)])].sort();
  const toggle = async (symbol, enable) => {
    try {
      await ctx.api.updateSession({ [symbol]: enable });
      toast(`${symbol} ${enable ? 'enabled' : 'disabled'}`);
      reload();
    } catch (err) {
      toast(errorText(err), 'error');
    }
  };
  return table(
    [
      { title: 'Symbol', cell: (s) => h('strong', null, s) },
      {
        title: 'Session',
        cell: (s) => {
          const ss = sessions[s];
          if (!ss) return badge(lineup[s] ? 'enabled at start' : 'disabled at start', 'muted');
          const off = ss.disabled_at && !isZeroTime(ss.disabled_at);
          return off ? badge('disabled', 'bad') : badge('enabled', 'good');
        },
      },
      {
        title: 'Cycles',
        cell: (s) => {
          const ss = sessions[s];
          if (!ss || !ss.first_cycle) return '—';
          return ss.last_cycle ? `${ss.first_cycle}–${ss.last_cycle}` : `from ${ss.first_cycle}`;
        },
      },
      { title: 'Since', cell: (s) => (sessions[s] ? relativeTime(sessions[s].disabled_at && !isZeroTime(sessions[s].disabled_at) ? sessions[s].disabled_at : sessions[s].enabled_at) : '—') },
      {
        title: '',
        class: 'right',
        cell: (s) => {
          const ss = sessions[s];
          if (!ss || !canWrite) return '';
          const off = ss.disabled_at && !isZeroTime(ss.disabled_at);
          return h('button', { type: 'button', class: 'small', onclick: () => toggle(s, off) }, off ? 'Enable' : 'Disable');
        },
      },
    ],
    symbols,
    { empty: 'The line-up is empty.' },
  );
}

function activeEngineConfigCard(ctx, life) {
  const body = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  const el = card('Active engine configuration', body);
  const load = async () => {
    try {
      const snap = await ctx.api.activeEngineConfig();
      if (!life.alive) return;
      const scheme = snap.config.scheme || {};
      const cyc = (scheme.engine && scheme.engine.cycle) || {};
      clear(
        body,
        h(
          'div',
          { class: 'config-head' },
          h('a', { href: `#/engine-configs/${snap.config.id}`, class: 'config-name' }, snap.config.name),
          h('span', { class: 'muted small' }, ` cool-down ${cyc.cooldown || '—'}, time-out ${cyc.timeout && cyc.timeout !== '0s' ? cyc.timeout : 'none'}, ${plural(Object.keys(scheme.strategies || {}).length, 'strategy', 'strategies')}`),
        ),
        sessionTable(ctx, snap, load),
      );
    } catch (err) {
      if (!life.alive) return;
      if (err.status === 404) {
        clear(body, h('p', { class: 'muted' }, 'No engine configuration is active. Activate one under ', h('a', { href: '#/engine-configs' }, 'Engine configs'), ', or start the engine to activate the last used one.'));
      } else clear(body, errorBox(err));
    }
  };
  load();
  life.subs.push(
    ctx.feed.subscribe(Topics.engineConfigActivation, () => load()),
    ctx.feed.subscribe(Topics.engineSessionUpdate, () => load()),
    // A start opens a new symbol session, which nothing else announces.
    ctx.feed.subscribe(Topics.engineState, () => life.later(load, 500)),
  );
  return el;
}

function activeExchangeConfigCard(ctx, life) {
  const body = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  const el = card('Active exchange', body);
  const load = async () => {
    try {
      const c = await ctx.api.activeExchangeConfig();
      if (!life.alive) return;
      const scheme = c.scheme || {};
      clear(
        body,
        h(
          'dl',
          { class: 'facts' },
          h('dt', null, 'Configuration'),
          h('dd', null, h('a', { href: `#/exchange-configs/${c.id}` }, c.name)),
          h('dt', null, 'Exchange'),
          h('dd', null, badge(scheme.type || '?', 'info'), scheme.type === 'paper' && scheme.source ? h('span', { class: 'muted' }, ` market data from ${scheme.source.type}`) : null),
          h('dt', null, 'Identity'),
          h('dd', null, c.identity ? `${c.identity.codename} (${c.identity.type})` : '—'),
          h('dt', null, 'Last used'),
          h('dd', null, relativeTime(c.used_at)),
        ),
      );
    } catch (err) {
      if (!life.alive) return;
      if (err.status === 404) clear(body, h('p', { class: 'muted' }, 'No exchange configuration is active. Activate one under ', h('a', { href: '#/exchange-configs' }, 'Exchange configs'), '.'));
      else clear(body, errorBox(err));
    }
  };
  load();
  life.subs.push(ctx.feed.subscribe(Topics.exchangeConfigActivation, () => load()));
  return el;
}

function latestCyclesCard(ctx, life) {
  const body = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  const el = card('Latest cycles', body, h('p', null, h('a', { href: '#/cycles' }, 'All cycles ›')));
  const draw = (cycles) =>
    clear(
      body,
      table(
        [
          { title: 'Cycle', cell: (c) => h('a', { href: `#/cycles/${c.id}` }, `#${c.number}`) },
          { title: 'Session', cell: (c) => sessionCell(c.session_id) },
          { title: 'Completed', cell: (c) => relativeTime(c.completed_at) },
          { title: 'Took', cell: (c) => humanDuration(new Date(c.completed_at) - new Date(c.started_at)) },
          { title: 'Strategies', cell: (c) => cycleSummaryBadges(summarizeCycleReport(c.report)) },
        ],
        cycles,
        { empty: 'No cycle has run yet.', onRow: (c) => ctx.navigate(`cycles/${c.id}`) },
      ),
    );
  // A completion fetches the new cycle only.
  const follow = followNewest({ fetchPage: (n) => ctx.api.cycles({ limit: n, page: 1 }), limit: 5, alive: () => life.alive, onChange: (rows) => draw(rows) });
  const load = async () => {
    try {
      const page = await ctx.api.cycles({ limit: 5, page: 1 });
      if (!life.alive) return;
      follow.set(page.cycles);
      draw(page.cycles);
    } catch (err) {
      if (life.alive) clear(body, errorBox(err));
    }
  };
  load();
  life.subs.push(ctx.feed.subscribe(Topics.cycleCompletion, () => follow.completed()));
  return el;
}

// The dashboard end to end in Debian's chromium, against a running engine:
// log in, create and activate configurations, start the engine, see a
// cycle and an order arrive live, place a manual order, run a back-test,
// log out. A screenshot of each main screen goes to the output folder.
// Usage: node e2e.js BASE_URL OUTPUT_DIR PASSWORD EXCHANGE_URL
'use strict';
const path = require('path');
const fs = require('fs');
const os = require('os');
const puppeteer = require('puppeteer-core');

const [base, out, password, exchangeUrl] = process.argv.slice(2);
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const step = (text) => console.log(`e2e: ${text}`);

async function main() {
  fs.mkdirSync(out, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    // The sandbox cannot run as root (CI); elsewhere it stays on.
    args: [...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
  const errors = [];
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1366, height: 900 });
    page.setDefaultTimeout(30000);
    page.on('pageerror', (e) => errors.push(e.message));
    // The server's content security policy must not block anything the
    // dashboard does; the browser reports what it blocks on the console.
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) errors.push(m.text());
    });
    const shot = async (name) => {
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(out, `${name}.png`), fullPage: true });
    };
    const go = async (route) => {
      await page.goto(`${base}#/${route}`);
      await page.waitForSelector('.content .page-head, .content .notice');
    };
    const clickText = async (selector, text) => {
      await page.waitForFunction(
        (s, t) => [...document.querySelectorAll(s)].some((b) => b.textContent.trim() === t && !b.disabled),
        {},
        selector,
        text,
      );
      await page.evaluate((s, t) => [...document.querySelectorAll(s)].find((b) => b.textContent.trim() === t && !b.disabled).click(), selector, text);
    };
    // Live lists are rebuilt when a cycle completes, so an element found a
    // moment ago may be gone by the time it is clicked: find it again.
    const clickLive = async (selector) => {
      for (let i = 0; ; i++) {
        try {
          await page.waitForSelector(selector);
          return await page.click(selector);
        } catch (err) {
          if (i >= 20 || !/detached|not clickable|No node found/i.test(String(err))) throw err;
        }
      }
    };
    // Waits for a condition of the test itself (what the browser reported
    // to it), polled, within a generous bound.
    const until = async (what, cond, ms = 60000) => {
      const end = Date.now() + ms;
      while (!cond()) {
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    // Lets the page run what it has queued (answers already received).
    const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    const focusText = (selector, text) =>
      page.evaluate((s, t) => [...document.querySelectorAll(s)].find((b) => b.textContent.trim() === t).focus(), selector, text);
    const focused = () => page.evaluate(() => (document.activeElement ? `${document.activeElement.tagName.toLowerCase()}:${document.activeElement.textContent.trim()}` : ''));
    const waitText = (selector, text) =>
      page.waitForFunction((s, t) => [...document.querySelectorAll(s)].some((e) => e.textContent.includes(t)), {}, selector, text);
    const setEditor = (value) =>
      page.evaluate((v) => {
        const a = document.querySelector('textarea.code');
        a.value = v;
        a.dispatchEvent(new Event('input'));
      }, JSON.stringify(value, null, 2));
    const setInput = async (selector, value) => {
      await page.$eval(selector, (e) => (e.value = ''));
      await page.type(selector, value);
    };
    // Grey text and table headers read at 4.5:1 at least against what is
    // behind them.
    const lowContrast = () =>
      page.evaluate(() => {
        const rgb = (s) => (s.match(/[\d.]+/g) || []).map(Number);
        const lum = ([r, g, b]) => {
          const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        const background = (el) => {
          for (let e = el; e; e = e.parentElement) {
            const c = rgb(getComputedStyle(e).backgroundColor);
            if (c.length >= 3 && (c.length < 4 || c[3] > 0)) return c;
          }
          return [255, 255, 255];
        };
        const bad = [];
        const texts = '.content .muted, .content th, .content .hint, .nav a.active, button.primary, button.danger, .notice, .notice a, .badge, .form-message, .login-help';
        for (const el of document.querySelectorAll(texts)) {
          if (!el.textContent.trim() || el.offsetParent === null) continue;
          const a = lum(rgb(getComputedStyle(el).color));
          const b = lum(background(el));
          const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
          if (ratio < 4.5) bad.push(`${el.tagName.toLowerCase()}.${el.className} ${ratio.toFixed(2)}`);
        }
        // A link inside text is told from it by more than its colour.
        for (const a of document.querySelectorAll('.notice a')) {
          if (!getComputedStyle(a).textDecorationLine.includes('underline')) bad.push(`a link in "${a.parentElement.textContent.trim()}" is not underlined`);
        }
        return bad;
      });
    // The focus ring of a button, an input and a select stands out at 3:1
    // at least against the page around it.
    // (A key pressed first makes the focus the keyboard's, which moves
    // with the focus from element to element.)
    const ringed = '.content button, .content input:not([type=checkbox]), .content select, .login-card input, .login-card button';
    const weakRings = async () => {
      // (From an element of the page: a Tab from the last one would leave
      // the page, and an unfocused page shows no focus.)
      await page.evaluate((sel) => [...document.querySelectorAll(sel)].find((e) => !e.disabled && e.offsetParent !== null)?.focus(), ringed);
      await page.keyboard.press('Tab');
      return page.evaluate((sel) => {
        const rgb = (s) => (s.match(/[\d.]+/g) || []).map(Number);
        const lum = ([r, g, b]) => {
          const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        const background = (el) => {
          for (let e = el; e; e = e.parentElement) {
            const c = rgb(getComputedStyle(e).backgroundColor);
            if (c.length >= 3 && (c.length < 4 || c[3] > 0)) return c;
          }
          return [255, 255, 255];
        };
        const bad = [];
        const seen = new Set();
        for (const el of document.querySelectorAll(sel)) {
          const kind = el.tagName + (el.className.includes('primary') ? '.primary' : '');
          if (seen.has(kind) || el.disabled || el.offsetParent === null) continue;
          seen.add(kind);
          // The keyboard's focus: what :focus-visible shows.
          el.focus({ focusVisible: true });
          const st = getComputedStyle(el);
          const ring = rgb(st.outlineColor);
          const ratio = (Math.max(lum(ring), lum(background(el.parentElement))) + 0.05) / (Math.min(lum(ring), lum(background(el.parentElement))) + 0.05);
          if (st.outlineStyle === 'none' || parseFloat(st.outlineWidth) < 2 || ratio < 3) bad.push(`${kind} ring ${st.outlineStyle} ${st.outlineWidth} ${ratio.toFixed(2)}:1`);
        }
        if (document.activeElement) document.activeElement.blur();
        return bad;
      }, ringed);
    };
    // axe-core's checks of the page: no serious or critical finding; the
    // moderate ones are listed.
    const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
    const axeCheck = async (name) => {
      if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
      const found = await page.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ['violations'] });
        return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length, where: v.nodes.slice(0, 2).map((n) => n.target.join(' ')).join(', ') }));
      });
      const grave = found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
      if (grave.length) throw new Error(`${name}: accessibility findings: ${grave.map((v) => `${v.id} (${v.impact}) at ${v.where}`).join('; ')}`);
      for (const v of found) step(`${name}: left: ${v.id} (${v.impact}, ${v.nodes} elements)`);
    };
    // The screen at a laptop's and a phone's size, light and dark: nothing
    // wider than the window, grey text still readable, a screenshot each.
    const layouts = async (name) => {
      // (A change of isMobile would reload the page and lose what it holds.)
      for (const [w, hgt] of [
        [1366, 768],
        [390, 844],
      ]) {
        for (const theme of ['light', 'dark']) {
          await page.setViewport({ width: w, height: hgt });
          await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
          const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          if (wide > 0) throw new Error(`${name} at ${w}px (${theme}) is ${wide}px wider than the window`);
          const low = await lowContrast();
          if (low.length) throw new Error(`${name} at ${w}px (${theme}): text below 4.5:1 contrast: ${low.join('; ')}`);
          const rings = await weakRings();
          if (rings.length) throw new Error(`${name} at ${w}px (${theme}): focus rings: ${rings.join('; ')}`);
          await axeCheck(`${name} at ${w}px (${theme})`);
          await page.screenshot({ path: path.join(out, `${name}-${w}-${theme}.png`), fullPage: true });
        }
      }
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
      await page.setViewport({ width: 1366, height: 900 });
    };
    // The 1-based editor lines marked as wrong.
    const badLines = () => page.$$eval('.gutter .ln.bad', (l) => l.map((e) => Number(e.textContent)));
    const lineOfText = (needle) => page.$eval('textarea.code', (a, n) => a.value.split('\n').findIndex((l) => l.includes(n)) + 1, needle);
    const rowAction = (name, action) =>
      page.evaluate(
        (n, a) => {
          const row = [...document.querySelectorAll('tbody tr')].find((r) => r.querySelector('a') && r.querySelector('a').textContent === n);
          [...row.querySelectorAll('button')].find((b) => b.textContent === a).click();
        },
        name,
        action,
      );

    step('log in');
    await page.goto(base, { waitUntil: 'networkidle0' });
    await page.waitForSelector('form.login-card');
    // The first load stays small on the wire: the page, its script and its
    // style sheet go compressed.
    const wire = await page.evaluate(() =>
      [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')].reduce((sum, e) => sum + (e.transferSize || 0), 0),
    );
    if (!(wire > 0 && wire < 150 * 1024)) throw new Error(`the first load took ${wire} bytes on the wire`);
    step(`first load: ${Math.round(wire / 1024)} KB on the wire`);
    // The login page says where the first password is found.
    await waitText('.login-help', 'QUORVANE_INITIAL_ROOT_PASSWORD');
    await layouts('login');
    await shot('login');
    await page.type('input[name=name]', 'admin');
    await page.type('input[name=password]', 'wrong');
    await page.click('button[type=submit]');
    await waitText('.form-message', 'Wrong user name or password');
    await setInput('input[name=password]', password);
    await page.click('button[type=submit]');
    await page.waitForSelector('.shell .nav a');
    await waitText('.feed-status', 'live');
    // The initial password is pointed out, with a readable, underlined link.
    await waitText('.banner-slot .notice', 'initial password');

    step('create the exchange configuration through its form');
    await go('exchange-configs/new');
    await page.waitForSelector('select[name=exchange-type]');
    // The type comes first: before it is chosen the form asks nothing else.
    if ((await page.$$('.exchange-fields input')).length) throw new Error('the exchange form asks for members before the type is chosen');
    const formInputs = () => page.$$eval('.exchange-fields input[data-path]', (l) => l.filter((i) => i.offsetParent !== null).map((i) => `${i.dataset.path}:${i.type}`));
    // Each type asks exactly its own members, the secrets in password inputs.
    const expected = {
      binance: ['key:password', 'secret:password'],
      coinbase: ['key:password', 'secret:password'],
      custom: ['url.http:url', 'url.ws:url', 'key:password', 'secret:password'],
    };
    for (const [type, want] of Object.entries(expected)) {
      await page.select('select[name=exchange-type]', type);
      const got = await formInputs();
      if (got.join() !== want.join()) throw new Error(`the ${type} form asks ${got.join()}, not ${want.join()}`);
      await waitText('.secret-note', 'never shown again');
      if (type === 'binance') await shot('exchange-form-binance');
      if (type === 'coinbase') {
        // The server's field errors stand beside the inputs they are about.
        await setInput('input[name=name]', 'coinbase-e2e');
        await setInput('input[name=key]', 'organizations/x/apiKeys/y');
        await setInput('input[name=secret]', 'not a key');
        await clickText('button', 'Create');
        await page.waitForFunction(() => /Base64/.test(document.querySelector('input[data-path="secret"]').parentElement.querySelector('.field-error').textContent));
        await shot('exchange-form-coinbase-error');
      }
    }
    await setInput('input[name=name]', 'paper-e2e');
    await page.select('select[name=exchange-type]', 'paper');
    await setInput('input[name="cash.asset"]', 'USDT');
    await setInput('input[name="cash.quantity"]', '100000');
    await clickText('button', 'Add position');
    await setInput('.position-row input[name=position-asset]', 'usdt');
    await setInput('.position-row input[name=position-quantity]', '100000');
    await page.select('select[name=source-type]', 'custom');
    const paperInputs = await formInputs();
    if (paperInputs.join() !== 'cash.asset:text,cash.quantity:text,source.url.http:url,source.url.ws:url,source.key:password,source.secret:password') {
      throw new Error(`the paper form asks ${paperInputs.join()}`);
    }
    await waitText('.secret-note', 'never shown again');
    await setInput('input[name="source.url.http"]', exchangeUrl);
    await layouts('exchange-form');
    // JSON is one click away and holds what the form holds; back in the
    // form, nothing is lost.
    await clickText('.segmented button', 'JSON');
    await page.waitForFunction(() => document.querySelector('textarea.code').offsetParent !== null && document.querySelector('.scheme-form').hidden);
    const asJson = await page.$eval('textarea.code', (a) => JSON.parse(a.value));
    const wantJson = { type: 'paper', cash: { asset: 'USDT', quantity: '100000' }, positions: { USDT: { quantity: '100000' } }, source: { type: 'custom', url: { http: exchangeUrl } } };
    const sorted = (v) => (v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v);
    if (JSON.stringify(sorted(asJson)) !== JSON.stringify(sorted(wantJson))) throw new Error(`the form's JSON is ${JSON.stringify(asJson)}`);
    await shot('exchange-form-json');
    await clickText('.segmented button', 'Form');
    await page.waitForFunction(() => document.querySelector('.scheme-json').hidden);
    const keptUrl = await page.$eval('input[name="source.url.http"]', (i) => i.value);
    if (keptUrl !== exchangeUrl) throw new Error(`back in the form the source address is "${keptUrl}"`);
    await clickText('button', 'Create');
    await page.waitForFunction(() => location.hash === '#/exchange-configs');
    await waitText('tbody a', 'paper-e2e');
    await rowAction('paper-e2e', 'Activate');
    await waitText('tbody .badge', 'active');
    await shot('exchange-configs');

    step('create an engine configuration: first refused at its field, then accepted');
    const scheme = {
      engine: {
        cycle: { cooldown: '2s', timeout: '20s' },
        symbol: { lineup: { BTC_USDT: true }, default: { max_cycles: 0, max_uptime: '0s', timeout: '10s', exec: ['buy-small'] } },
      },
      strategies: {
        'buy-small': {
          candle_interval: '1min',
          timeout: '10s',
          tools: [{ type: 'placeholder', permit: true }],
          outcomes: [{ type: 'order-placer', percent: false, quantity: '0.001', side: 'buy', price: 'ask' }],
        },
      },
    };
    await go('engine-configs/new');
    await page.waitForSelector('textarea.code');
    await setInput('input[name=name]', 'e2e');
    const broken = JSON.parse(JSON.stringify(scheme));
    delete broken.engine.cycle.cooldown;
    await setEditor(broken);
    await clickText('button', 'Create');
    await waitText('.field-errors li', 'cooldown');
    await page.waitForSelector('.gutter .ln.bad');
    await shot('engine-config-errors');
    // A value of the wrong kind deep in a strategy is marked on its line too.
    const wrongKinds = [
      ['"field": "closing"', (s) => (s.strategies['buy-small'].tools = [{ type: 'candle', offset: 0, field: 'closing' }]), 'strategies.buy-small.tools.0.field'],
      ['"quantity": "lots"', (s) => (s.strategies['buy-small'].outcomes[0].quantity = 'lots'), 'strategies.buy-small.outcomes.0.quantity'],
    ];
    for (const [needle, spoil, fieldPath] of wrongKinds) {
      const wrong = JSON.parse(JSON.stringify(scheme));
      spoil(wrong);
      await setEditor(wrong);
      await clickText('button', 'Create');
      await waitText('.field-errors li code', fieldPath);
      const want = await lineOfText(needle);
      const marked = await badLines();
      if (marked.join() !== String(want)) throw new Error(`${needle} is on line ${want}, the editor marks ${marked.join() || 'nothing'}`);
      await waitText('.form-message', '1 field error');
    }
    await shot('engine-config-wrong-kind');
    await setEditor(scheme);
    await clickText('button', 'Create');
    await page.waitForFunction(() => location.hash === '#/engine-configs');
    await waitText('tbody a', 'e2e');
    await rowAction('e2e', 'Activate');
    await waitText('tbody .badge', 'active');
    await shot('engine-configs');

    step('each template alone gives a strategy that validates and can permit');
    await go('engine-configs/new');
    await page.waitForSelector('textarea.code');
    const fresh = await page.$eval('textarea.code', (a) => JSON.parse(a.value));
    await clickText('button', 'Insert template…');
    await page.waitForSelector('.dialog select[name=template-kind]');
    const allKinds = await page.$$eval('.dialog select[name=template-kind] option', (l) => l.map((o) => o.value));
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.dialog'));
    for (const [i, value] of allKinds.entries()) {
      await setEditor(fresh);
      await clickText('button', 'Insert template…');
      await page.waitForSelector('.dialog select[name=template-kind]');
      await page.select('.dialog select[name=template-kind]', value);
      // The stand-in tool of a new configuration is replaced by a tool.
      const replaces = await page.$eval('.dialog input[name=replace-placeholder]', (c) => c.checked && c.offsetParent !== null);
      if (replaces !== value.startsWith('tools:')) throw new Error(`the menu ${replaces ? 'replaces' : 'keeps'} the placeholder for ${value}`);
      await clickText('.dialog button', 'Insert');
      await page.waitForFunction(() => !document.querySelector('.dialog'));
      const scheme = await page.$eval('textarea.code', (a) => JSON.parse(a.value));
      const st = scheme.strategies.watch;
      if (value.startsWith('tools:') && (st.tools.length !== 1 || `tools:${st.tools[0].type}` !== value)) throw new Error(`inserting ${value} left the tools ${JSON.stringify(st.tools)}`);
      const answer = await page.evaluate(async (body) => {
        const r = await fetch('/api/engine/configs', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        const j = await r.json();
        if (r.status === 201) await fetch(`/api/engine/configs/${j.id}`, { method: 'DELETE' });
        return `${r.status} ${r.status === 201 ? '' : JSON.stringify(j)}`;
      }, { name: `e2e-alone-${i}`, scheme });
      if (!answer.startsWith('201')) throw new Error(`${value} alone was refused: ${answer}`);
    }

    step('put a strategy together from the insert menu');
    await go('engine-configs/new');
    await page.waitForSelector('textarea.code');
    await setInput('input[name=name]', 'e2e-templates');
    await clickText('button', 'Insert template…');
    await page.waitForSelector('.dialog select[name=template-kind]');
    const kindsInMenu = await page.$$eval('.dialog select[name=template-kind] option', (l) => l.map((o) => o.value));
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.dialog'));
    if (kindsInMenu.length < 29) throw new Error(`the menu offers ${kindsInMenu.length} kinds`);
    for (const value of kindsInMenu) {
      await clickText('button', 'Insert template…');
      await page.waitForSelector('.dialog select[name=template-kind]');
      await page.select('.dialog select[name=template-kind]', value);
      // Every member of the template has its line of explanation.
      const rows = await page.$$eval('.dialog .template-fields tbody tr', (l) => l.map((r) => r.children[1].textContent.trim()));
      if (rows.length < 2 || rows.some((t) => !t)) throw new Error(`the ${value} template explains ${rows.length} members`);
      const where = await page.$eval('.dialog select[name=template-where]', (s) => s.value);
      if (where !== 'watch') throw new Error(`the ${value} template goes into "${where}"`);
      if (value === 'tools:sma') await layouts('insert-menu');
      // Here every kind goes in beside the others.
      await page.$eval('.dialog input[name=replace-placeholder]', (c) => {
        c.checked = false;
        c.dispatchEvent(new Event('change'));
      });
      await clickText('.dialog button', 'Insert');
      await page.waitForFunction(() => !document.querySelector('.dialog'));
    }
    const built = await page.$eval('textarea.code', (a) => JSON.parse(a.value).strategies.watch);
    const types = [...built.tools.map((t) => `tools:${t.type}`), ...built.outcomes.map((o) => `outcomes:${o.type}`)];
    for (const value of kindsInMenu) if (!types.includes(value)) throw new Error(`${value} was not inserted`);
    // Every template as inserted passes the server's checks.
    await clickText('button', 'Create');
    await page.waitForFunction(() => location.hash === '#/engine-configs' || document.querySelector('.form-message').textContent !== '');
    const refusal = await page.evaluate(() => (location.hash === '#/engine-configs' ? '' : document.querySelector('.form-message').textContent + ' ' + document.querySelector('.field-errors').textContent));
    if (refusal) throw new Error(`the inserted templates were refused: ${refusal}`);
    await waitText('tbody a', 'e2e-templates');
    await shot('engine-configs-templates');
    // A template also goes where the cursor is.
    await go('engine-configs/new');
    await page.waitForSelector('textarea.code');
    await setEditor({ strategies: { s: { tools: [], outcomes: [] } } });
    await page.$eval('textarea.code', (a) => {
      const at = a.value.indexOf('"outcomes": [') + '"outcomes": ['.length;
      a.focus();
      a.setSelectionRange(at, at);
    });
    await clickText('button', 'Insert template…');
    await page.waitForSelector('.dialog select[name=template-kind]');
    await page.select('.dialog select[name=template-kind]', 'outcomes:order-canceller');
    await page.select('.dialog select[name=template-where]', '');
    await clickText('.dialog button', 'Insert');
    await page.waitForFunction(() => !document.querySelector('.dialog'));
    const atCursor = await page.$eval('textarea.code', (a) => JSON.parse(a.value).strategies.s);
    if (atCursor.tools.length !== 0 || atCursor.outcomes.length !== 1 || atCursor.outcomes[0].type !== 'order-canceller') {
      throw new Error(`inserting at the cursor gave ${JSON.stringify(atCursor)}`);
    }

    step('start the engine and see a cycle arrive live');
    await go('engine');
    await clickText('button', 'Start');
    await page.waitForSelector('[data-state=running]');
    await page.waitForSelector('.card a[href^="#/cycles/"]', { timeout: 60000 });
    await waitText('.card .badge', 'permitted');
    // Sessions read apart to the second, here as on the cycles screen.
    await page.waitForFunction(() => [...document.querySelectorAll('.card td .session')].some((e) => /^from \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(e.textContent)));
    await shot('engine');

    step('the engine card keeps the keyboard focus');
    // The card ticks every second; a button reached with the keyboard
    // keeps the focus across the ticks, and the dialog of "Stop now" gives
    // it back to its opener.
    const ticks = async (n) => {
      for (let i = 0; i < n; i++) {
        const before = await page.$eval('.uptime', (e) => e.textContent);
        await page.waitForFunction((b) => document.querySelector('.uptime').textContent !== b, {}, before);
      }
    };
    await focusText('.state-body button', 'Restart');
    await ticks(3);
    if ((await focused()) !== 'button:Restart') throw new Error(`after three ticks the focus is on ${await focused()}`);
    await focusText('.state-body button', 'Stop now');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.dialog');
    await ticks(2);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.dialog'));
    if ((await focused()) !== 'button:Stop now') throw new Error(`after the dialog of "Stop now" the focus is on ${await focused()}`);
    // A skip link comes first and takes the focus to the screen's heading;
    // a menu choice does the same for the new screen.
    await page.reload();
    await page.waitForSelector('.content h1');
    await page.keyboard.press('Tab');
    const skip = await page.evaluate(() => {
      const a = document.activeElement;
      const r = a.getBoundingClientRect();
      return { skip: a.matches('.skip-link'), text: a.textContent, shown: r.top >= 0 && r.bottom <= innerHeight && r.width > 0 };
    });
    if (!skip.skip || !skip.shown) throw new Error(`the first Tab reaches ${JSON.stringify(skip)}`);
    await shot('skip-link');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement.matches('.content h1') && document.activeElement.textContent === 'Engine');
    await page.focus('.nav a[data-route=cycles]');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => location.hash === '#/cycles' && document.activeElement.matches('.content h1') && document.activeElement.textContent === 'Cycles');

    step('a user who may only watch sees no controls');
    const watcher = { name: 'watcher', password: 'Watch-e2e-1!', next: 'Watch-e2e-2!' };
    const created = await page.evaluate(async (u) => {
      const r = await fetch('/api/users', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: u.name, password: u.password, permissions: ['engine-state-read', 'engine-configs-read', 'engine-cycles-read', 'exchange-configs-read', 'exchange-orders-read'] }) });
      return r.status;
    }, watcher);
    if (created !== 201) throw new Error(`creating the watcher answered ${created}`);
    const other = await browser.createBrowserContext();
    try {
      const p2 = await other.newPage();
      await p2.setViewport({ width: 1366, height: 900 });
      p2.setDefaultTimeout(30000);
      p2.on('pageerror', (e) => errors.push(e.message));
      await p2.goto(base);
      await p2.waitForSelector('form.login-card');
      await p2.type('input[name=name]', watcher.name);
      await p2.type('input[name=password]', watcher.password);
      await p2.click('button[type=submit]');
      await p2.waitForSelector('.shell .nav a');
      await p2.goto(`${base}#/engine`);
      await p2.waitForFunction(() => [...document.querySelectorAll('.card tbody td strong')].some((e) => e.textContent === 'BTC_USDT'));
      await p2.waitForFunction(() => document.body.textContent.includes('You may watch the engine'));
      const controls = await p2.$$eval('.content button', (l) => l.map((b) => b.textContent.trim()));
      if (controls.length) throw new Error(`a user who may only watch is offered ${controls.join(', ')}`);
      await p2.screenshot({ path: path.join(out, 'engine-watcher.png'), fullPage: true });
      // Orders without the right to place them: no form, no resolutions.
      await p2.goto(`${base}#/orders`);
      await p2.waitForSelector('.content tbody tr');
      const orderControls = await p2.$$eval('.content form.order-form, .content .row-actions', (l) => l.length);
      if (orderControls) throw new Error('a user who may only read orders is offered to place or resolve them');

      step('a change of one\'s own password keeps one logged in');
      await p2.goto(`${base}#/account`);
      await p2.waitForSelector('input[name=old_password]');
      await p2.type('input[name=old_password]', watcher.password);
      await p2.type('input[name=password]', watcher.next);
      await p2.type('input[name=password_again]', watcher.next);
      await p2.click('.content button[type=submit]');
      await p2.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === 'Password changed'));
      const still = await p2.evaluate(async () => (await fetch('/api/users/self')).status);
      if (still !== 200) throw new Error(`after changing its password the session answers ${still}`);
      await p2.waitForFunction(() => document.querySelector('.feed-status').textContent === 'live' && !document.querySelector('form.login-card'));
      await p2.screenshot({ path: path.join(out, 'password-changed.png'), fullPage: true });
    } finally {
      await other.close();
    }

    step('see the strategy\'s order live and place a manual one');
    await go('orders');
    await waitText('tbody td', 'BTC_USDT');
    // A symbol typed in lower case is the same symbol.
    await setInput('input[name=symbol]', 'btc_usdt');
    await setInput('input[name=quantity]', '0.002');
    // "Use last price" takes the last price of the ticker it asks for (the
    // paper market moves on, so a ticker asked for later may differ).
    const tickerReply = page.waitForResponse((r) => r.url().includes('/api/exchange/live/tickers') && r.url().includes('BTC_USDT'));
    await clickText('button', 'Use last price');
    const ticker = await (await tickerReply).json();
    await page.waitForFunction(() => document.querySelector('input[name=price]').value !== '');
    const filled = await page.$eval('input[name=price]', (e) => e.value);
    if (filled !== ticker.BTC_USDT.last) throw new Error(`"Use last price" filled ${filled}, the ticker's last price is ${ticker.BTC_USDT.last}`);
    await setInput('input[name=price]', '60000');
    // The confirmation takes the keyboard: the focus is inside it, Tab
    // stays inside, Escape cancels and gives the focus back.
    await page.focus('.order-form button[type=submit]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.dialog');
    await waitText('.dialog', 'Buy 0.002 BTC_USDT');
    await waitText('.dialog .order-cost', '120 USDT');
    const inDialog = () => page.evaluate(() => !!document.activeElement && !!document.activeElement.closest('.dialog'));
    if (!(await inDialog())) throw new Error('the confirmation did not take the focus');
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      if (!(await inDialog())) throw new Error(`Tab ${i + 1} left the confirmation`);
    }
    await page.keyboard.down('Shift');
    await page.keyboard.press('Tab');
    await page.keyboard.up('Shift');
    if (!(await inDialog())) throw new Error('Shift+Tab left the confirmation');
    if ((await page.$$('.dialog')).length !== 1) throw new Error('more than one confirmation is open');
    await shot('order-confirm');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.dialog'));
    const back = await page.evaluate(() => document.activeElement && document.activeElement.textContent.trim());
    if (back !== 'Review order…') throw new Error(`after Escape the focus is on "${back}"`);
    await clickText('button', 'Review order…');
    await page.waitForSelector('.dialog');
    await clickText('.dialog button', 'Buy now');
    await waitText('tbody .badge', 'manual');
    // The paper exchange fills at once: filled orders read "filled".
    const partly = await page.evaluate(() => [...document.querySelectorAll('tbody .badge')].filter((b) => b.textContent === 'partially filled').length);
    if (partly) throw new Error(`${partly} filled orders are labelled "partially filled"`);
    await waitText('tbody .badge', 'filled');
    const low = await lowContrast();
    if (low.length) throw new Error(`text below 4.5:1 contrast: ${low.join('; ')}`);
    await shot('orders');

    step('placements without outcome are resolved by a person');
    // The server's list of such placements and its two resolutions are
    // answered here: a placement whose reply is lost cannot be made with
    // the paper exchange.
    const intent = (id, status) => ({ id, client_order_id: `qv-${id}`, symbol: 'BTC_USDT', side: 'buy', quantity: '0.001', price: '0.000000012227', manual: true, created_at: new Date().toISOString(), status, identity: null });
    const intents = [intent('i-gone', 'outcome unknown'), intent('i-placed', 'outcome unknown'), intent('i-busy', 'in flight')];
    const resolved = [];
    const stub = (req) => {
      if (req.isInterceptResolutionHandled()) return;
      const u = new URL(req.url());
      const one = /^\/api\/exchange\/orders\/unknown\/([^/]+)$/.exec(u.pathname);
      if (u.pathname === '/api/exchange/orders/unknown' && req.method() === 'GET') {
        return req.respond({ status: 200, contentType: 'application/json', body: JSON.stringify({ intents: intents.filter((i) => !resolved.some((r) => r.id === i.id)) }) });
      }
      if (one && req.method() === 'DELETE') {
        resolved.push({ id: one[1], as: 'not placed' });
        return req.respond({ status: 204 });
      }
      if (one && req.method() === 'POST') {
        resolved.push({ id: one[1], as: JSON.parse(req.postData()).exchange_order_id });
        return req.respond({ status: 201, contentType: 'application/json', body: JSON.stringify({ id: 'o-1', symbol: 'BTC_USDT', side: 'buy' }) });
      }
      return req.continue();
    };
    await page.setRequestInterception(true);
    page.on('request', stub);
    await go('orders');
    await waitText('.card h3', 'Outcome unknown');
    // The one still in flight waits; the others offer both resolutions.
    const offers = () => page.$$eval('.card tbody tr', (l) => l.filter((r) => r.querySelector('code')?.textContent.startsWith('qv-i-')).map((r) => `${r.querySelector('code').textContent}:${[...r.querySelectorAll('button')].map((b) => b.textContent).join('+')}`));
    const offered = await offers();
    if (offered.join() !== 'qv-i-gone:Record…+Not placed,qv-i-placed:Record…+Not placed,qv-i-busy:') throw new Error(`the placements offer ${offered.join()}`);
    await shot('orders-unknown');
    await page.evaluate(() => [...document.querySelectorAll('.card tbody tr')].find((r) => r.textContent.includes('qv-i-gone')).querySelector('button.danger').click());
    await page.waitForSelector('.dialog');
    await clickText('.dialog button', 'Dismiss');
    await until('the dismissal', () => resolved.length === 1);
    await page.waitForFunction(() => !document.querySelector('.card tbody').textContent.includes('qv-i-gone'));
    await clickText('.card tbody button', 'Record…');
    await page.waitForSelector('.dialog input[name=exchange_order_id]');
    await page.type('.dialog input[name=exchange_order_id]', 'EX-42');
    await clickText('.dialog button', 'Record');
    await until('the record', () => resolved.length === 2);
    await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === 'Order recorded: buy BTC_USDT'));
    if (JSON.stringify(resolved) !== JSON.stringify([{ id: 'i-gone', as: 'not placed' }, { id: 'i-placed', as: 'EX-42' }])) throw new Error(`the resolutions sent: ${JSON.stringify(resolved)}`);
    await page.waitForFunction(() => !document.querySelector('.card tbody').textContent.includes('qv-i-placed'));
    page.off('request', stub);
    await page.setRequestInterception(false);

    step('read a cycle report');
    await page.evaluate(() => {
      performance.setResourceTimingBufferSize(1000);
      performance.clearResourceTimings();
    });
    await go('cycles');
    await page.waitForSelector('tbody tr');
    // Each row says which session it belongs to by the session's start.
    await page.waitForFunction(() => [...document.querySelectorAll('tbody td .session')].some((e) => /^from \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(e.textContent)));
    await shot('cycles');
    // Rows are reached with the keyboard and opened with Enter, and the row
    // keeps the focus when the list is rebuilt for a new cycle.
    await page.evaluate(() => {
      const row = document.querySelector('tbody tr.clickable');
      row.dataset.before = 'yes';
      row.focus();
    });
    await page.waitForFunction(() => !document.querySelector('tbody tr[data-before]'));
    const kept = await page.evaluate(() => document.activeElement.matches('tbody tr.clickable'));
    if (!kept) throw new Error('a live update of the cycles took the focus off the row');
    // A completed cycle is fetched alone, not with the 20 before it, and
    // the answer comes compressed.
    const cycleFetches = await page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .filter((e) => e.name.includes('/api/engine/cycles?'))
        .map((e) => ({ limit: new URL(e.name).searchParams.get('limit'), coded: e.encodedBodySize, size: e.decodedBodySize })),
    );
    const afterFirst = cycleFetches.slice(cycleFetches.findIndex((f) => f.limit === '20') + 1);
    if (!afterFirst.length || afterFirst.some((f) => f.limit !== '1')) throw new Error(`the cycles screen fetched ${JSON.stringify(cycleFetches)}`);
    const page20 = cycleFetches.find((f) => f.limit === '20');
    if (!(page20.coded > 0 && page20.coded < page20.size / 2)) throw new Error(`the page of cycles came as ${page20.coded} of ${page20.size} bytes`);
    step(`cycles: a page of 20 is ${page20.size} bytes, ${page20.coded} on the wire; a new cycle ${afterFirst[0].size}`);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => location.hash.startsWith('#/cycles/'));
    await go('cycles');
    await clickLive('tbody tr a');
    await waitText('.strategy-head', 'buy-small');
    await waitText('.node', 'order-placer');
    await shot('cycle');

    step('market data');
    await go('market?symbol=BTC_USDT&interval=1min');
    await page.waitForSelector('.chart canvas');
    await waitText('.muted', 'candles of BTC_USDT');
    // The chart's times are the browser's, and say so.
    const zone = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    await waitText('.muted', `Times in ${zone}`);
    // Intervals are named for people; the legend shows the candle's values.
    await waitText('select[name=interval] option', '1 minute');
    await waitText('.chart-legend', 'O ');
    const legend = await page.$eval('.chart-legend', (e) => e.textContent);
    for (const k of ['O', 'H', 'L', 'C', 'V']) if (!legend.includes(`${k} `)) throw new Error(`the legend lacks ${k}: ${legend}`);
    const rawNames = await page.$$eval('select[name=interval] option', (l) => l.map((o) => o.textContent).filter((t) => /^\d+[a-z]+$/.test(t)));
    if (rawNames.length) throw new Error(`intervals shown raw: ${rawNames.join(', ')}`);
    await shot('market');
    // The legend shows the candle under the pointer. (The stand-in exchange
    // streams no live candles; the unit tests keep the pointed candle
    // across them.)
    const box = await page.$eval('.chart', (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    await page.mouse.move(box.x + box.w * 0.3, box.y + box.h * 0.5);
    await page.waitForFunction((l) => document.querySelector('.chart-legend').textContent !== l, {}, legend);
    await shot('market-pointed');
    await page.mouse.move(0, 0);

    step('prices below a hundred-millionth keep their digits');
    await go('market?symbol=PEPE_USDT&interval=1min');
    await page.waitForSelector('.ticker .last');
    const tiny = await page.evaluate(async () => {
      const t = (await (await fetch('/api/exchange/live/tickers?symbols=PEPE_USDT')).json()).PEPE_USDT;
      const dd = [...document.querySelectorAll('.ticker dd')].map((d) => d.textContent);
      return { last: document.querySelector('.ticker .last').textContent, bid: dd[0], ask: dd[1], change: dd[2], want: t };
    });
    const digits = (v) => v.replace(/0+$/, '');
    for (const k of ['last', 'bid', 'ask', 'change']) {
      // (The ticker may move between the page's fetch and this one.)
      if (!/^0\.0000000\d{3,}$/.test(tiny[k])) throw new Error(`the ${k} price of PEPE_USDT reads ${tiny[k]} (${digits(tiny.want[k])} from the server)`);
    }
    await shot('market-tiny');

    step('back-test over the chart');
    await go('backtest');
    await page.waitForSelector('textarea.code');
    // The code editor shows where the keyboard is.
    await page.focus('textarea.code');
    const ring = await page.$eval('textarea.code', (e) => getComputedStyle(e).outlineStyle);
    if (ring === 'none') throw new Error('the code editor has no focus ring');
    await setInput('input[name=frames]', '12');
    await setEditor({ candle_interval: '5mins', timeout: '0s', tools: [{ type: 'placeholder', permit: true }], outcomes: [{ type: 'order-placer', percent: true, quantity: '10', side: 'buy', price: 'ask' }] });
    await clickText('button', 'Run back-test');
    await waitText('.card .badge', '12 frames permit');
    await page.waitForSelector('.card .chart canvas');
    // A frame's tools read as in cycle reports: "permits", never "done".
    await waitText('.node .badge', 'permits');
    const done = await page.evaluate(() => [...document.querySelectorAll('.node .badge')].filter((b) => b.textContent === 'done').length);
    if (done) throw new Error(`${done} back-test tools say "done"`);
    await shot('backtest');

    for (const screen of ['logs', 'users', 'identities', 'account']) {
      step(`screen ${screen}`);
      await go(screen);
      await page.waitForFunction(() => !document.querySelector('.content').textContent.includes('Loading…'));
      await shot(screen);
      // The root user's stored creation time is the seed's, no date of this system.
      if (screen === 'account' && (await page.$$eval('.facts dt', (l) => l.some((d) => d.textContent === 'Since')))) throw new Error('the root user is shown a "Since" date');
    }
    await go('logs');
    await waitText('.log-list', 'started');

    step('a phone-sized window');
    await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
    await go('engine');
    await page.waitForSelector('[data-state=running]');
    await shot('engine-phone');
    // The chart keeps its axes on a phone: the phone layout of the app's
    // tables leaves the chart's own table alone.
    await go('market?symbol=BTC_USDT&interval=1min');
    await page.waitForSelector('.chart canvas');
    await waitText('.muted', 'candles of BTC_USDT');
    const chartCells = await page.evaluate(() => [...document.querySelectorAll('.chart td')].map((td) => getComputedStyle(td).display));
    if (!chartCells.length || chartCells.some((d) => d !== 'table-cell')) throw new Error(`the chart's cells on a phone: ${chartCells.join(', ')}`);
    const appCells = await page.evaluate(() => [...document.querySelectorAll('.table-wrap td')].map((td) => getComputedStyle(td).display));
    if (appCells.some((d) => d === 'table-cell')) throw new Error('the app\'s tables lost their phone layout');
    await shot('market-phone');
    // Orders take a few lines each on a phone.
    await go('orders');
    await page.waitForSelector('.table-wrap.compact tbody tr');
    const lines = await page.evaluate(() => {
      const tr = document.querySelector('.table-wrap.compact tbody tr');
      const td = tr.querySelector('td');
      return tr.getBoundingClientRect().height / td.getBoundingClientRect().height;
    });
    if (lines > 4.5) throw new Error(`an order takes ${lines.toFixed(1)} cell heights on a phone`);
    await shot('orders-phone');
    // The phone menu says whether it is open, and a tap outside closes it.
    await page.click('.menu-toggle');
    await page.waitForFunction(() => document.body.classList.contains('nav-open'));
    if ((await page.$eval('.menu-toggle', (b) => b.getAttribute('aria-expanded'))) !== 'true') throw new Error('the open menu says it is closed');
    await shot('menu-phone');
    await page.mouse.click(370, 600);
    await page.waitForFunction(() => !document.body.classList.contains('nav-open'));
    if ((await page.$eval('.menu-toggle', (b) => b.getAttribute('aria-expanded'))) !== 'false') throw new Error('the closed menu says it is open');
    // The closed menu's links are out of the Tab order; Escape closes the
    // open menu and gives the focus back to its button.
    await page.focus('.menu-toggle');
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      if (await page.evaluate(() => !!document.activeElement.closest('.sidebar'))) throw new Error(`Tab ${i + 1} reached the closed menu`);
    }
    await page.click('.menu-toggle');
    await page.waitForFunction(() => document.body.classList.contains('nav-open'));
    await page.keyboard.press('Tab');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.body.classList.contains('nav-open') && document.activeElement.matches('.menu-toggle'));
    await axeCheck('engine on a phone');
    await page.setViewport({ width: 1366, height: 900 });

    step('stop and log out');
    await go('engine');
    // The screen's reloads after the stop are held back until the logout
    // is done: answers that arrive late (401 by then) leave it a logout.
    const held = [];
    const late = [];
    const hold = (req) => {
      if (req.isInterceptResolutionHandled()) return;
      if (req.method() === 'GET' && new URL(req.url()).pathname.startsWith('/api/')) held.push(req);
      else req.continue();
    };
    await page.setRequestInterception(true);
    page.on('request', hold);
    await clickText('button', 'Stop');
    await until('the reload after the stop', () => held.some((r) => new URL(r.url()).pathname === '/api/engine/state'));
    await clickText('button', 'Log out');
    await page.waitForSelector('form.login-card');
    await waitText('.form-message', 'logged out');
    page.off('request', hold);
    const pass = (req) => {
      late.push(new URL(req.url()).pathname);
      if (!req.isInterceptResolutionHandled()) req.continue();
    };
    page.on('request', pass);
    const answered = new Set();
    const finish = (req) => answered.add(req);
    page.on('requestfinished', finish);
    page.on('requestfailed', finish);
    for (const r of held) await r.continue();
    await until('the held answers', () => held.every((r) => answered.has(r)));
    await settle();
    await waitText('.form-message', 'logged out');
    const message = await page.$eval('.form-message', (e) => e.textContent);
    if (message !== 'You are logged out.') throw new Error(`after the logout and ${held.length} late answers the page says "${message}"`);
    // Nothing of the engine screen is still pending after it.
    const engineLate = late.filter((p) => p.startsWith('/api/engine') || p.startsWith('/api/exchange'));
    if (engineLate.length) throw new Error(`after the logout the page still asked for ${engineLate.join(', ')}`);
    page.off('request', pass);
    page.off('requestfinished', finish);
    page.off('requestfailed', finish);
    await page.setRequestInterception(false);
    await shot('logged-out');
    const self = await page.evaluate(async () => (await fetch('/api/users/self')).status);
    if (self !== 401) throw new Error(`after logout /api/users/self answers ${self}`);
    if (errors.length) throw new Error(`errors in the page: ${errors.join('; ')}`);
    step(`passed; screenshots in ${out}`);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(`e2e: FAILED: ${err && err.stack ? err.stack : err}`);
  process.exit(1);
});

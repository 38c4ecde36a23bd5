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
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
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
    await shot('login');
    await page.type('input[name=name]', 'admin');
    await page.type('input[name=password]', 'wrong');
    await page.click('button[type=submit]');
    await waitText('.form-message', 'Wrong user name or password');
    await setInput('input[name=password]', password);
    await page.click('button[type=submit]');
    await page.waitForSelector('.shell .nav a');
    await waitText('.feed-status', 'live');

    step('create and activate the exchange configuration');
    await go('exchange-configs/new');
    await page.waitForSelector('textarea.code');
    await setInput('input[name=name]', 'paper-e2e');
    await setEditor({
      type: 'paper',
      cash: { asset: 'USDT', quantity: '100000' },
      positions: { USDT: { quantity: '100000' } },
      source: { type: 'custom', url: { http: exchangeUrl } },
    });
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
    await setEditor(scheme);
    await clickText('button', 'Create');
    await page.waitForFunction(() => location.hash === '#/engine-configs');
    await waitText('tbody a', 'e2e');
    await rowAction('e2e', 'Activate');
    await waitText('tbody .badge', 'active');
    await shot('engine-configs');

    step('start the engine and see a cycle arrive live');
    await go('engine');
    await clickText('button', 'Start');
    await page.waitForSelector('[data-state=running]');
    await page.waitForSelector('.card a[href^="#/cycles/"]', { timeout: 60000 });
    await waitText('.card .badge', 'permitted');
    await shot('engine');

    step('see the strategy\'s order live and place a manual one');
    await go('orders');
    await waitText('tbody td', 'BTC_USDT');
    await setInput('input[name=symbol]', 'BTC_USDT');
    await setInput('input[name=quantity]', '0.002');
    await setInput('input[name=price]', '60000');
    await clickText('button', 'Review order…');
    await page.waitForSelector('.dialog');
    await waitText('.dialog', 'Buy 0.002 BTC_USDT');
    await shot('order-confirm');
    await clickText('.dialog button', 'Buy now');
    await waitText('tbody .badge', 'manual');
    await shot('orders');

    step('read a cycle report');
    await go('cycles');
    await page.waitForSelector('tbody tr');
    await shot('cycles');
    await page.click('tbody tr a');
    await waitText('.strategy-head', 'buy-small');
    await waitText('.node', 'order-placer');
    await shot('cycle');

    step('market data');
    await go('market?symbol=BTC_USDT&interval=1min');
    await page.waitForSelector('.chart canvas');
    await waitText('.muted', 'candles of BTC_USDT');
    await shot('market');

    step('back-test over the chart');
    await go('backtest');
    await page.waitForSelector('textarea.code');
    await setInput('input[name=frames]', '12');
    await setEditor({ candle_interval: '5mins', timeout: '0s', tools: [{ type: 'placeholder', permit: true }], outcomes: [{ type: 'order-placer', percent: true, quantity: '10', side: 'buy', price: 'ask' }] });
    await clickText('button', 'Run back-test');
    await waitText('.card .badge', '12 frames permit');
    await page.waitForSelector('.card .chart canvas');
    await shot('backtest');

    for (const screen of ['logs', 'users', 'identities', 'account']) {
      step(`screen ${screen}`);
      await go(screen);
      await page.waitForFunction(() => !document.querySelector('.content').textContent.includes('Loading…'));
      await shot(screen);
    }
    await go('logs');
    await waitText('.log-list', 'started');

    step('a phone-sized window');
    await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
    await go('engine');
    await page.waitForSelector('[data-state=running]');
    await shot('engine-phone');
    await page.setViewport({ width: 1366, height: 900 });

    step('stop and log out');
    await go('engine');
    await clickText('button', 'Stop');
    await page.waitForSelector('[data-state=stopped]', { timeout: 60000 });
    await clickText('button', 'Log out');
    await page.waitForSelector('form.login-card');
    await waitText('.form-message', 'logged out');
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

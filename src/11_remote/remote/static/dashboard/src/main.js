// The dashboard application: login, the navigation shell and the screens.
// Screens are chosen by the location hash (#/orders), so every screen has
// an address while the server only ever serves the one page.

import { createApi } from './api.js';
import { LiveFeed, FeedStatus } from './ws.js';
import { Topics } from './topics.js';
import { can } from './perms.js';
import { h, clear, errorBox } from './dom.js';
import { loginView } from './views/login.js';
import { engineView } from './views/engine.js';
import { cyclesView, cycleView } from './views/cycles.js';
import { engineConfigsView, exchangeConfigsView } from './views/configs.js';
import { identitiesView } from './views/identities.js';
import { marketView } from './views/market.js';
import { ordersView } from './views/orders.js';
import { logsView } from './views/logs.js';
import { backtestView } from './views/backtest.js';
import { usersView } from './views/users.js';
import { accountView } from './views/account.js';

const routes = [
  { path: 'engine', title: 'Engine', icon: '◉', need: ['engine-state-read'], alt: ['engine-configs-read', 'engine-cycles-read'], view: engineView },
  { path: 'cycles', title: 'Cycles', icon: '↻', need: ['engine-cycles-read'], view: cyclesView },
  { path: 'engine-configs', title: 'Engine configs', icon: '⚙', need: ['engine-configs-read'], view: engineConfigsView },
  { path: 'exchange-configs', title: 'Exchange configs', icon: '⇄', need: ['exchange-configs-read'], view: exchangeConfigsView },
  { path: 'identities', title: 'Identities', icon: '#', need: ['exchange-identities-read'], view: identitiesView },
  { path: 'market', title: 'Market', icon: '▤', need: ['exchange-live-data-read'], view: marketView },
  { path: 'orders', title: 'Orders', icon: '≡', need: ['exchange-orders-read'], alt: ['exchange-orders-write'], view: ordersView },
  { path: 'backtest', title: 'Back-test', icon: '◷', need: ['engine-configs-read'], view: backtestView },
  { path: 'logs', title: 'Logs', icon: '☰', need: ['logs-read'], view: logsView },
  { path: 'users', title: 'Users', icon: '☺', need: ['users-read'], view: usersView },
  { path: 'account', title: 'My account', icon: '⚿', need: [], view: accountView, hidden: true },
];

function allowed(user, route) {
  if (!route.need.length) return true;
  return can(user, ...route.need) || (route.alt || []).some((k) => can(user, k));
}

function parseHash() {
  const raw = location.hash.replace(/^#\/?/, '');
  const [pathPart, queryPart] = raw.split('?');
  const parts = pathPart.split('/').filter(Boolean).map(decodeURIComponent);
  return { parts, query: new URLSearchParams(queryPart || '') };
}

export function navigate(path) {
  location.hash = `#/${path}`;
}

const root = document.getElementById('app');
// Each login gets its own epoch; a 401 counts only for the login still on
// screen (answers of a login that was logged out arrive late, and say
// nothing about the next one).
let epoch = 0;
const loginEnded = () => showLogin('Your login has ended. Please log in again.');
const api = createApi({
  epoch: () => (session ? session.epoch : -1),
  onUnauthorized: (err, sentIn) => {
    if (session && !session.leaving && sentIn === session.epoch) loginEnded();
  },
});
const wsUrl = () => `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/api/ws`;
let feed = null;
let cleanup = null;
let session = null;

function stopScreen() {
  if (cleanup) {
    try {
      cleanup();
    } catch (err) {
      console.error(err);
    }
  }
  cleanup = null;
}

function showLogin(notice) {
  stopScreen();
  shellSubs.forEach((f) => f());
  shellSubs = [];
  if (feed) feed.stop();
  feed = null;
  session = null;
  document.title = 'Vennisholt - Quorvane';
  clear(root, loginView({ api, notice, onLoggedIn: (user) => startSession(user) }));
}

async function startSession(user) {
  session = { user, version: '', epoch: ++epoch, leaving: false };
  feed = new LiveFeed({ url: wsUrl() });
  feed.start();
  renderShell();
  if (!location.hash || location.hash === '#' || location.hash === '#/') {
    const first = routes.find((r) => !r.hidden && allowed(user, r));
    history.replaceState(null, '', `#/${first ? first.path : 'account'}`);
  }
  route();
}

let shell = null;
let shellSubs = [];

function renderShell() {
  const { user } = session;
  shellSubs.forEach((f) => f());
  shellSubs = [];
  const nav = h(
    'nav',
    { class: 'nav', 'aria-label': 'screens' },
    routes
      .filter((r) => !r.hidden && allowed(user, r))
      .map((r) => h('a', { href: `#/${r.path}`, dataset: { route: r.path } }, h('span', { class: 'icon', 'aria-hidden': 'true' }, r.icon), h('span', null, r.title))),
  );
  const status = h('span', { class: 'feed-status', title: 'live connection' });
  const version = h('span', { class: 'version muted' });
  const banner = h('div', { class: 'banner-slot' });
  const main = h('main', { class: 'content', id: 'content', tabindex: '-1' });
  // The skip link moves the focus itself: a plain #content would be read
  // as a screen address.
  const skip = h('a', { class: 'skip-link', href: '#content', onclick: (e) => { e.preventDefault(); focusHeading(); } }, 'Skip to content');
  const menuButton = h('button', { type: 'button', class: 'menu-toggle', 'aria-label': 'menu', 'aria-expanded': 'false', 'aria-controls': 'sidebar', onclick: () => setNavOpen(!document.body.classList.contains('nav-open')) }, '☰');
  const logout = h('button', { type: 'button', class: 'ghost', onclick: doLogout }, 'Log out');
  shell = { main, nav, banner };
  clear(
    root,
    h(
      'div',
      { class: 'shell' },
      skip,
      h(
        'header',
        { class: 'topbar' },
        menuButton,
        h('a', { class: 'brand', href: '#/', 'aria-label': 'Quorvane, first screen' }, h('img', { src: '/favicon.svg', alt: '', width: 24, height: 24 }), h('span', null, 'Quorvane')),
        h('div', { class: 'spacer' }),
        status,
        h('a', { class: 'who', href: '#/account', title: 'my account' }, h('span', { class: 'avatar', 'aria-hidden': 'true' }, (user.name || '?')[0].toUpperCase()), h('span', { class: 'who-name' }, user.name)),
        logout,
      ),
      h('aside', { class: 'sidebar', id: 'sidebar' }, nav, h('div', { class: 'sidebar-foot' }, version)),
      h('div', { class: 'main-col' }, banner, main),
    ),
  );
  const mine = session;
  shellSubs.push(feed.onStatus((s, opens) => {
    status.className = `feed-status ${s}`;
    status.textContent = s === FeedStatus.open ? 'live' : s === FeedStatus.connecting ? 'connecting…' : 'offline';
    if (s === FeedStatus.open && opens > 1) {
      // The server may have restarted: what the screen shows may be stale.
      route();
    }
    if (s === FeedStatus.closed) {
      // The server closes the feed of a login session it deleted (logout
      // elsewhere, a permission change); a server that is only restarting
      // does not answer 401.
      api.self().catch((err) => {
        if (err.status === 401 && session === mine && !mine.leaving) loginEnded();
      });
    }
  }));
  api.version().then((v) => {
    version.textContent = `version ${v.version}`;
    mine.version = v.version;
  }).catch(() => {});
  shellSubs.push(feed.subscribe(Topics.version, (p) => {
    if (p && p.version && mine.version && p.version !== mine.version) {
      clear(banner, h('div', { class: 'notice warn' }, `The server now runs version ${p.version}. `, h('button', { type: 'button', class: 'link', onclick: () => location.reload() }, 'Reload the dashboard')));
    }
  }));
  api.rootStatus().then((r) => {
    if (r && r.default_password && user.root) {
      banner.appendChild(h('div', { class: 'notice warn' }, 'The admin user still has the initial password. ', h('a', { href: '#/account' }, 'Change it now.')));
    }
  }).catch(() => {});
}

async function doLogout() {
  // The screen's work stops first: nothing it still has pending or in
  // flight may turn the logout into an ended login.
  if (!session || session.leaving) return;
  session.leaving = true;
  stopScreen();
  try {
    await api.logout();
  } catch {
    /* the session may be gone already */
  }
  history.replaceState(null, '', '#/');
  showLogin('You are logged out.');
}

// The phone menu: opened by its button, closed by a tap outside it or a
// change of screen; the button tells screen readers which it is.
function setNavOpen(open) {
  document.body.classList.toggle('nav-open', open);
  const button = document.querySelector('.menu-toggle');
  if (button) button.setAttribute('aria-expanded', String(open));
}
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || !document.body.classList.contains('nav-open') || document.querySelector('.dialog')) return;
  setNavOpen(false);
  const button = document.querySelector('.menu-toggle');
  if (button && button.offsetParent !== null) button.focus();
});

// The focus goes to the screen's heading (the content when it has none
// yet), so keyboard and screen reader users start where the screen starts.
function focusHeading() {
  if (!shell) return;
  const heading = shell.main.querySelector('h1');
  const target = heading || shell.main;
  if (heading) heading.tabIndex = -1;
  target.focus();
}
document.addEventListener('click', (e) => {
  if (!document.body.classList.contains('nav-open')) return;
  if (e.target.closest && (e.target.closest('.sidebar') || e.target.closest('.menu-toggle'))) return;
  setNavOpen(false);
});

// moveFocus: a change of screen the person asked for (a menu choice, a
// link), after which the focus goes to the new screen's heading.
function route(moveFocus = false) {
  if (!session) return;
  stopScreen();
  setNavOpen(false);
  const { parts, query } = parseHash();
  const name = parts[0] || '';
  let r = routes.find((x) => x.path === name);
  if (!r) r = routes.find((x) => !x.hidden && allowed(session.user, x)) || routes.find((x) => x.path === 'account');
  for (const a of shell.nav.querySelectorAll('a')) a.classList.toggle('active', a.dataset.route === r.path);
  document.title = `${r.title} - Vennisholt - Quorvane`;
  const main = shell.main;
  clear(main);
  if (!allowed(session.user, r)) {
    main.append(errorBox({ status: 403, message: 'not permitted' }));
    return;
  }
  const ctx = {
    api,
    feed,
    user: session.user,
    can: (...k) => can(session.user, ...k),
    navigate,
    query,
    setUser: (u) => {
      session.user = u;
      renderShell();
      route();
    },
  };
  let view = r.view;
  if (r.path === 'cycles' && parts[1]) view = (c, el) => cycleView(c, el, parts[1]);
  try {
    cleanup = view(ctx, main, parts.slice(1)) || null;
  } catch (err) {
    console.error(err);
    main.append(errorBox(err));
  }
  if (moveFocus) focusHeading();
}

window.addEventListener('hashchange', () => route(true));

async function boot() {
  try {
    const user = await api.self();
    startSession(user);
  } catch (err) {
    if (err.status === 401) showLogin();
    else clear(root, h('div', { class: 'boot-error' }, errorBox(err), h('button', { type: 'button', onclick: boot }, 'Try again')));
  }
}

boot();

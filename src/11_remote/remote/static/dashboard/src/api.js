// The JSON API client. Every answer of the server is JSON; an error answer
// is {"message", "data"?} with the HTTP status. Requests carry the login
// cookie (same origin), never credentials of their own.

export class ApiError extends Error {
  constructor(status, message, data) {
    super(message || `request failed (${status})`);
    this.name = 'ApiError';
    this.status = status;
    this.data = data ?? null;
  }
}

// Builds the list query the server's list endpoints take: "limit", "page",
// "filter-<key>" and "sort-<priority>-<key>" = "asc" | "desc". Empty filter
// values are left out (the stores refuse them with "invalid filter value").
export function listQuery({ limit, page, filters = {}, sort = [], omissions = [] } = {}) {
  const q = new URLSearchParams();
  if (limit !== undefined) q.set('limit', String(limit));
  if (page !== undefined) q.set('page', String(page));
  for (const [key, value] of Object.entries(filters)) {
    if (value === undefined || value === null || String(value).trim() === '') continue;
    q.set(`filter-${key}`, String(value).trim());
  }
  sort.forEach((s, i) => {
    if (!s || !s.key) return;
    q.set(`sort-${i + 1}-${s.key}`, s.asc ? 'asc' : 'desc');
  });
  for (const o of omissions) q.append('omissions', o);
  return q;
}

function toSearch(query) {
  if (!query) return '';
  const q = query instanceof URLSearchParams ? query : new URLSearchParams();
  if (!(query instanceof URLSearchParams)) {
    for (const [k, v] of Object.entries(query)) {
      if (v === undefined || v === null) continue;
      if (Array.isArray(v)) v.forEach((x) => q.append(k, String(x)));
      else q.set(k, String(v));
    }
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

// Turns a fetch Response into the decoded body or an ApiError.
export async function decodeResponse(res) {
  const text = res.status === 204 ? '' : await res.text();
  let body = null;
  if (text) {
    try {
      body = JSON.parse(text);
    } catch {
      body = null;
    }
  }
  if (!res.ok) {
    const message = body && typeof body.message === 'string' ? body.message : res.statusText.toLowerCase();
    throw new ApiError(res.status, message, body && body.data);
  }
  return body;
}

// epoch names the login a request was sent under; onUnauthorized gets it
// back, so an answer that arrives after that login ended is not taken for
// the end of a later one.
export function createApi({ fetchFn = (...a) => fetch(...a), base = '/api', onUnauthorized, epoch = () => 0 } = {}) {
  async function request(method, path, { query, body } = {}) {
    const sentIn = epoch();
    const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetchFn(`${base}${path}${toSearch(query)}`, init);
    } catch (err) {
      throw new ApiError(0, 'the server cannot be reached');
    }
    try {
      return await decodeResponse(res);
    } catch (err) {
      // A login that ended elsewhere (logout, a permission change, expiry)
      // sends the dashboard back to its login form; the login itself and
      // the session probe handle their own 401.
      if (err.status === 401 && onUnauthorized && path !== '/auth' && path !== '/users/self') {
        onUnauthorized(err, sentIn);
      }
      throw err;
    }
  }
  const api = {
    request,
    get: (path, query) => request('GET', path, { query }),
    post: (path, body) => request('POST', path, { body }),
    put: (path, body) => request('PUT', path, { body }),
    patch: (path, body) => request('PATCH', path, { body }),
    del: (path) => request('DELETE', path),

    version: () => api.get('/version'),
    login: (name, password, longSession) =>
      api.post('/auth', { name, password, long_session: !!longSession }),
    logout: () => api.del('/auth'),
    rootStatus: () => api.get('/users/root-status'),
    self: () => api.get('/users/self'),
    updateSelf: (input) => api.patch('/users/self', input),

    users: (q) => api.get('/users', listQuery(q)),
    createUser: (input) => api.post('/users', input),
    updateUser: (id, input) => api.patch(`/users/${id}`, input),
    deleteUser: (id) => api.del(`/users/${id}`),

    engineState: () => api.get('/engine/state'),
    engineAction: (action, hard = false) => api.put('/engine/state', { action, hard }),
    activeCycle: () => api.get('/engine/cycles/active'),
    cycles: (q) => api.get('/engine/cycles', listQuery(q)),
    cycle: (id) => api.get(`/engine/cycles/${id}`),
    backtest: (body) => api.post('/engine/strategies/backtest', body),

    engineConfigs: (q) => api.get('/engine/configs', listQuery(q)),
    engineConfig: (id) => api.get(`/engine/configs/${id}`),
    createEngineConfig: (input) => api.post('/engine/configs', input),
    updateEngineConfig: (id, input) => api.patch(`/engine/configs/${id}`, input),
    deleteEngineConfig: (id) => api.del(`/engine/configs/${id}`),
    activeEngineConfig: () => api.get('/engine/configs/active'),
    activateEngineConfig: (id) => api.put('/engine/configs/active', { id }),
    updateSession: (symbols) => api.put('/engine/configs/active/session', { symbols }),

    exchangeConfigs: (q) => api.get('/exchange/configs', listQuery(q)),
    exchangeConfig: (id) => api.get(`/exchange/configs/${id}`),
    createExchangeConfig: (input) => api.post('/exchange/configs', input),
    updateExchangeConfig: (id, input) => api.patch(`/exchange/configs/${id}`, input),
    deleteExchangeConfig: (id) => api.del(`/exchange/configs/${id}`),
    activeExchangeConfig: () => api.get('/exchange/configs/active'),
    activateExchangeConfig: (id) => api.put('/exchange/configs/active', { id }),
    identities: (q) => api.get('/exchange/identities', listQuery(q)),

    intervals: () => api.get('/exchange/live/intervals'),
    symbols: () => api.get('/exchange/live/symbols'),
    tickers: (symbols) => api.get('/exchange/live/tickers', { symbols }),
    candles: ({ symbol, interval, limit, endTime }) =>
      api.get('/exchange/live/candles', { symbol, interval, limit, 'end-time': endTime }),
    account: () => api.get('/exchange/live/account'),
    positions: () => api.get('/exchange/live/positions'),

    orders: (q) => api.get('/exchange/orders', listQuery(q)),
    unknownOrders: () => api.get('/exchange/orders/unknown'),
    // Resolves a placement without a recorded outcome: it was not placed,
    // or it was, under the exchange's id the person found.
    dismissUnknownOrder: (id) => api.del(`/exchange/orders/unknown/${encodeURIComponent(id)}`),
    recordUnknownOrder: (id, exchangeOrderId) => api.post(`/exchange/orders/unknown/${encodeURIComponent(id)}`, { exchange_order_id: exchangeOrderId }),
    placeOrder: (order) => api.post('/exchange/orders', order),

    logs: (q) => api.get('/logs', listQuery(q)),
  };
  return api;
}

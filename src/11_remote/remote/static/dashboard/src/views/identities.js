// Exchange identities: the exchange accounts configurations trade as.

import { h, clear, errorBox, table, pager } from '../dom.js';
import { formatTime, relativeTime } from '../format.js';

export function identitiesView(ctx, el) {
  let page = 1;
  const sort = h('select', null, h('option', { value: 'created-at:desc' }, 'Newest first'), h('option', { value: 'codename:asc' }, 'Code name A–Z'));
  const body = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  sort.addEventListener('change', () => {
    page = 1;
    load();
  });
  el.append(
    h('div', { class: 'page-head' }, h('h1', null, 'Exchange identities')),
    h('p', { class: 'muted' }, 'Every exchange configuration trades as one identity; orders are recorded under it. An identity is made when a configuration gets a new one.'),
    h('div', { class: 'filters' }, h('label', { class: 'field inline' }, h('span', { class: 'label' }, 'Order'), sort)),
    body,
  );
  async function load() {
    const [key, dir] = sort.value.split(':');
    try {
      const res = await ctx.api.identities({ limit: 20, page, sort: [{ key, asc: dir === 'asc' }] });
      clear(
        body,
        table(
          [
            { title: 'Code name', cell: (i) => h('strong', null, i.codename) },
            { title: 'Type', cell: (i) => i.type },
            { title: 'Id', cell: (i) => h('code', { class: 'small' }, i.id) },
            { title: 'Created', cell: (i) => `${formatTime(i.created_at)} (${relativeTime(i.created_at)})` },
            {
              title: '',
              class: 'right',
              cell: (i) => (ctx.can('exchange-orders-read') ? h('a', { href: `#/orders?identity=${i.id}` }, 'Orders ›') : ''),
            },
          ],
          res.identities,
          { empty: 'No identity yet.' },
        ),
        pager(page, res.page_count, (p) => {
          page = p;
          load();
        }),
      );
    } catch (err) {
      clear(body, errorBox(err));
    }
  }
  load();
}

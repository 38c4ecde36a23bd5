// The logged-in user's own account: who they are, what they may do, and
// the change of their own password.

import { h, card, badge, errorText, toast, field } from '../dom.js';
import { Permissions } from '../perms.js';
import { formatTime } from '../format.js';

// The root user is seeded with a fixed creation time, which says nothing
// about when this system was set up.
const SEEDED_ROOT_CREATED = '2006-12-09T19:00:00';

export function accountView(ctx, el) {
  const u = ctx.user;
  const old = h('input', { type: 'password', name: 'old_password', autocomplete: 'current-password', required: true });
  const next = h('input', { type: 'password', name: 'password', autocomplete: 'new-password', required: true });
  const again = h('input', { type: 'password', name: 'password_again', autocomplete: 'new-password', required: true });
  const message = h('div', { class: 'form-message', role: 'alert' });
  const form = h(
    'form',
    {
      class: 'narrow-form',
      onsubmit: async (e) => {
        e.preventDefault();
        message.textContent = '';
        if (next.value !== again.value) {
          message.textContent = 'The two new passwords differ.';
          return;
        }
        try {
          await ctx.api.updateSelf({ old_password: old.value, password: next.value });
          old.value = next.value = again.value = '';
          toast('Password changed');
        } catch (err) {
          message.textContent = err.message === 'invalid password' ? 'Either the current password is wrong or the new one is too weak (more than 7 characters with an upper-case and a lower-case letter, a digit and a symbol).' : errorText(err);
        }
      },
    },
    field('Current password', old),
    field('New password', next, 'More than 7 characters with an upper-case and a lower-case letter, a digit and a symbol.'),
    field('New password again', again),
    message,
    h('div', { class: 'actions left' }, h('button', { type: 'submit', class: 'primary' }, 'Change password')),
  );
  const own = new Set(u.permissions);
  el.append(
    h('div', { class: 'page-head' }, h('h1', null, 'My account')),
    h(
      'div',
      { class: 'grid two' },
      card(
        u.name,
        h('dl', { class: 'facts' }, h('dt', null, 'User'), h('dd', null, u.name, u.root ? badge('root', 'info') : null), u.root && String(u.created_at || '').startsWith(SEEDED_ROOT_CREATED) ? null : [h('dt', null, 'Since'), h('dd', null, formatTime(u.created_at))]),
        h('h4', null, 'You may'),
        h('ul', { class: 'perm-view' }, Permissions.map(([k, , label]) => h('li', { class: own.has(k) ? 'yes' : 'no' }, own.has(k) ? '✓ ' : '✗ ', label))),
      ),
      card('Change password', form),
    ),
  );
}

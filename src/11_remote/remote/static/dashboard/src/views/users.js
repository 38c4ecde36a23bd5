// Users, for holders of the user bits: list, create, change name and
// permissions, delete. The root user's name and permissions are fixed.

import { h, clear, badge, errorBox, errorText, toast, confirmDialog, table, pager, field, dialog, filterForm } from '../dom.js';
import { Permissions, normalizePermissions } from '../perms.js';
import { formatTime, relativeTime, NAME_RULE } from '../format.js';

export function permissionPicker(selected = [], { disabled = false } = {}) {
  const set = new Set(selected);
  const boxes = Permissions.map(([key, , label]) => {
    const input = h('input', { type: 'checkbox', value: key, checked: set.has(key), disabled });
    return { key, input, el: h('label', { class: 'check perm' }, input, h('span', null, label, h('small', { class: 'muted' }, ` ${key}`))) };
  });
  const all = h('button', {
    type: 'button',
    class: 'small',
    disabled,
    onclick: () => {
      const on = !boxes.every((b) => b.input.checked);
      boxes.forEach((b) => (b.input.checked = on));
    },
  }, 'All / none');
  return {
    el: h('div', { class: 'perm-picker' }, h('div', { class: 'perm-grid' }, boxes.map((b) => b.el)), all),
    value: () => normalizePermissions(boxes.filter((b) => b.input.checked).map((b) => b.key)),
  };
}

function userDialog(ctx, user) {
  return dialog(user ? `Change ${user.name}` : 'New user', (close) => {
    const name = h('input', { name: 'name', value: user ? user.name : '', required: true, autocomplete: 'off', disabled: user && user.root });
    const password = user ? null : h('input', { name: 'password', type: 'password', required: true, autocomplete: 'new-password' });
    const picker = permissionPicker(user ? user.permissions : ['engine-state-read', 'engine-cycles-read', 'engine-configs-read'], { disabled: user && user.root });
    const message = h('div', { class: 'form-message', role: 'alert' });
    return h(
      'form',
      {
        onsubmit: async (e) => {
          e.preventDefault();
          message.textContent = '';
          const input = {};
          const n = name.value.trim();
          if (!NAME_RULE.test(n)) {
            message.textContent = 'The name may hold letters, digits, "_", "-" and "." only.';
            return;
          }
          if (!user || n !== user.name) input.name = n;
          const perms = picker.value();
          if (!perms.length) {
            message.textContent = 'Give the user at least one permission.';
            return;
          }
          if (!user || !(user.root)) input.permissions = perms;
          if (password) input.password = password.value;
          try {
            if (user) await ctx.api.updateUser(user.id, input);
            else await ctx.api.createUser(input);
            close(true);
          } catch (err) {
            message.textContent = err.message === 'invalid password' ? 'The password needs more than 7 characters with an upper-case and a lower-case letter, a digit and a symbol.' : errorText(err);
          }
        },
      },
      field('Name', name),
      password ? field('Password', password, 'More than 7 characters with an upper-case and a lower-case letter, a digit and a symbol.') : null,
      field('Permissions', picker.el, user ? 'Changing permissions logs the user out everywhere.' : null),
      message,
      h('div', { class: 'actions' }, h('button', { type: 'button', onclick: () => close(false) }, 'Cancel'), h('button', { type: 'submit', class: 'primary' }, user ? 'Save' : 'Create')),
    );
  }, { wide: true });
}

export function usersView(ctx, el) {
  let page = 1;
  const canWrite = ctx.can('users-write');
  const nameFilter = h('input', { type: 'search', placeholder: 'name contains…' });
  const body = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  el.append(
    h('div', { class: 'page-head' }, h('h1', null, 'Users'), canWrite ? h('button', { type: 'button', class: 'primary', onclick: async () => { if (await userDialog(ctx, null)) { toast('User created'); load(); } } }, 'New user') : null),
    filterForm(
      () => {
        page = 1;
        load();
      },
      [['Name', nameFilter]],
    ),
    body,
  );
  async function load() {
    try {
      const res = await ctx.api.users({ limit: 20, page, filters: { 'name-includes': nameFilter.value }, sort: [{ key: 'name', asc: true }] });
      clear(
        body,
        table(
          [
            { title: 'Name', cell: (u) => h('span', null, h('strong', null, u.name), u.root ? badge('root', 'info') : null, u.id === ctx.user.id ? badge('you', 'muted') : null) },
            { title: 'Permissions', cell: (u) => h('span', { class: 'perm-list' }, u.permissions.length === Permissions.length ? badge('all', 'good') : u.permissions.map((p) => badge(p, 'muted'))) },
            { title: 'Created', cell: (u) => formatTime(u.created_at, { withSeconds: false }) },
            { title: 'Changed', cell: (u) => relativeTime(u.updated_at) },
            {
              title: '',
              class: 'right nowrap',
              cell: (u) =>
                canWrite
                  ? h(
                      'span',
                      { class: 'row-actions' },
                      h('button', { type: 'button', class: 'small', disabled: u.root, onclick: async () => { if (await userDialog(ctx, u)) { toast(`${u.name} saved`); load(); } } }, 'Edit'),
                      h(
                        'button',
                        {
                          type: 'button',
                          class: 'small danger',
                          disabled: u.root,
                          onclick: async () => {
                            if (!(await confirmDialog(`Delete ${u.name}?`, 'The user is logged out everywhere and removed for good.', { confirm: 'Delete', danger: true }))) return;
                            try {
                              await ctx.api.deleteUser(u.id);
                              toast(`${u.name} deleted`);
                              load();
                            } catch (err) {
                              toast(errorText(err), 'error');
                            }
                          },
                        },
                        'Delete',
                      ),
                    )
                  : '',
            },
          ],
          res.users,
          { empty: 'No users match.' },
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

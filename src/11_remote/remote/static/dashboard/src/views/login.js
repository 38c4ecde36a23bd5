import { h, errorText } from '../dom.js';

export function loginView({ api, notice, onLoggedIn }) {
  const name = h('input', { name: 'name', autocomplete: 'username', required: true, autofocus: true });
  const password = h('input', { name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const remember = h('input', { type: 'checkbox', name: 'long_session' });
  const message = h('div', { class: 'form-message', role: 'alert' }, notice || '');
  const button = h('button', { type: 'submit', class: 'primary wide' }, 'Log in');
  const form = h(
    'form',
    {
      class: 'login-card',
      onsubmit: async (e) => {
        e.preventDefault();
        button.disabled = true;
        message.textContent = '';
        try {
          const user = await api.login(name.value.trim(), password.value, remember.checked);
          onLoggedIn(user);
        } catch (err) {
          message.textContent = err.status === 401 ? 'Wrong user name or password.' : errorText(err);
          password.select();
        } finally {
          button.disabled = false;
        }
      },
    },
    h('div', { class: 'login-brand' }, h('img', { src: '/favicon.svg', alt: '', width: 40, height: 40 }), h('div', null, h('h1', null, 'Quorvane'), h('p', { class: 'muted' }, 'Automated trading engine'))),
    h('label', { class: 'field' }, h('span', { class: 'label' }, 'User name'), name),
    h('label', { class: 'field' }, h('span', { class: 'label' }, 'Password'), password),
    h('label', { class: 'check' }, remember, ' Keep me logged in for 14 days'),
    message,
    button,
    h('p', { class: 'muted small login-help' }, 'First login: the user is admin, its initial password is described under "First login" in the README of Quorvane (the variable QUORVANE_INITIAL_ROOT_PASSWORD at the first start, otherwise the build setting).'),
  );
  return h('main', { class: 'login-page' }, form);
}

// The browser terminal's page script: takes the UI secret from the private link, signs the user
// in, lists the devices and opens terminals over the server's WebSocket bridge.
(() => {
  'use strict';

  const SECRET_KEY = 'kelto-ui-secret';
  const OS_USER_KEY = 'kelto-ui-os-user';
  const VIEWS = ['view-locked', 'view-login', 'view-main'];

  const $ = (id) => document.getElementById(id);
  const setHidden = (id, hidden) => $(id).classList.toggle('hidden', hidden);
  const isHidden = (id) => $(id).classList.contains('hidden');

  // The secret arrives in the fragment, which never reaches a server or a referrer. The tab
  // keeps it in session storage so that a reload works, and it leaves the address bar and the
  // history at once.
  const fragment = location.hash.replace(/^#/, '');
  let secret = fragment;
  try {
    if (fragment) {
      sessionStorage.setItem(SECRET_KEY, fragment);
    } else {
      secret = sessionStorage.getItem(SECRET_KEY) || '';
    }
  } catch (_) {
    // Session storage unusable (disabled by the browser): the fragment alone serves.
  }
  if (location.href.includes('#')) {
    history.replaceState(null, '', location.pathname);
  }

  let state = null;  // the last /api/state answer
  let pending = null;  // the device chosen in the connect form
  let term = null;
  let fitAddon = null;
  let ws = null;  // the current terminal socket, at most one
  let attempt = 0;  // counts connects and disconnects, so a stale ticket opens no socket

  async function api(path, options = {}) {
    const init = {
      method: options.method || 'GET',
      headers: { Authorization: 'Bearer ' + secret },
      cache: 'no-store',
      credentials: 'omit',
    };
    if (options.body !== undefined) {
      if (typeof options.body === 'string') {
        init.body = options.body;
      } else {
        init.body = JSON.stringify(options.body);
        init.headers['Content-Type'] = 'application/json';
      }
    }
    const res = await fetch(path, init);
    let data = null;
    try {
      data = await res.json();
    } catch (_) {
      // Not JSON: reads as nothing.
    }
    if (!res.ok) {
      const err = new Error((data && data.error) || 'HTTP ' + res.status);
      err.status = res.status;
      throw err;
    }
    return data;
  }

  function show(view) {
    for (const id of VIEWS) setHidden(id, id !== view);
    setHidden('logout', view !== 'view-main');
    if (view !== 'view-main') $('who').textContent = '';
  }

  function banner(message) {
    $('banner').textContent = message;
    setHidden('banner', !message);
  }

  function element(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  async function loadState() {
    try {
      state = await api('/api/state');
      if (!state) throw new Error('empty state answer');
    } catch (_) {
      show('view-locked');
      return;
    }
    $('controller-url').textContent = state.controllerUrl || '(not configured)';
    if (!state.loggedIn) {
      show('view-login');
      return;
    }
    enter(state.who);
  }

  function enter(who) {
    who = who || {};
    const name = who.displayName || who.email || who.identityId || '';
    $('who').textContent = name + ' \u00b7 ' + (who.role || '');
    show('view-main');
    renderAgent();
    loadDevices();
  }

  function renderAgent() {
    const box = $('agent-box');
    const agent = (state && state.agent) || {};
    box.replaceChildren();
    if (!agent.reachable) {
      box.append(element('p', 'bad', 'Agent not reachable.'));
      box.append(element('p', 'meta', agent.error || 'Start keltoagentd first.'));
    } else if (!agent.enrolled) {
      const line = element('p');
      line.append(element('strong', '', 'This device is not enrolled.'));
      const button = element('button', 'primary', 'Enroll this device');
      button.type = 'button';
      button.addEventListener('click', () => enroll(button));
      box.append(line, button);
    } else {
      const line = element('p', '', 'Agent: ');
      line.append(element('strong', '', 'enrolled'));
      box.append(line);
    }
  }

  async function enroll(button) {
    button.disabled = true;
    try {
      const answer = await api('/api/enroll', { method: 'POST', body: { label: '' } });
      state.agent = answer.agent;
      banner('');
    } catch (e) {
      banner('Enrollment failed: ' + e.message);
    }
    renderAgent();
  }

  $('login-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    setHidden('login-error', true);
    const field = $('token');
    try {
      const answer = await api('/api/login', { method: 'POST', body: { token: field.value.trim() } });
      field.value = '';
      state = Object.assign(state || {}, { loggedIn: true, who: answer.who, agent: answer.agent });
      enter(answer.who);
    } catch (e) {
      $('login-error').textContent = 'Sign-in failed: ' + e.message;
      setHidden('login-error', false);
    }
  });

  $('logout').addEventListener('click', async () => {
    disconnect();
    try {
      await api('/api/logout', { method: 'POST', body: {} });
    } catch (_) {
      // Signed out or not, the state call below tells which view to show.
    }
    loadState();
  });

  async function loadDevices() {
    const list = $('devices');
    list.replaceChildren(element('li', 'empty', 'Loading\u2026'));
    let answer;
    try {
      answer = await api('/api/devices');
    } catch (e) {
      if (e.status === 401) {
        loadState();
      } else {
        list.replaceChildren(element('li', 'error', 'Could not load devices: ' + e.message));
      }
      return;
    }
    const devices = (answer && answer.devices) || [];
    if (devices.length === 0) {
      list.replaceChildren(element('li', 'empty', 'No devices available.'));
      return;
    }
    list.replaceChildren(...devices.map(deviceRow));
  }

  function deviceRow(device) {
    const row = element('li', device.ssh ? 'dev' : 'dev off');
    row.append(element('div', '', device.name));
    const status = device.status || 'Unknown';
    row.append(element('div', 'meta', status + ' \u00b7 ' + (device.ssh ? 'SSH' : 'no SSH')));
    row.addEventListener('click', () => pick(device));
    return row;
  }

  $('refresh').addEventListener('click', () => loadDevices());

  function storedOsUser() {
    try {
      return localStorage.getItem(OS_USER_KEY) || '';
    } catch (_) {
      return '';
    }
  }

  function pick(device) {
    if (!device.ssh) {
      banner('SSH is not enabled on ' + device.name + '.');
      return;
    }
    banner('');
    pending = device;
    setHidden('placeholder', true);
    setHidden('term-wrap', true);
    setHidden('connect-form', false);
    $('connect-title').textContent = 'Connect to ' + device.name;
    const field = $('os-user');
    field.value = storedOsUser();
    field.focus();
  }

  $('connect-cancel').addEventListener('click', () => {
    pending = null;
    setHidden('connect-form', true);
    if (ws) {
      setHidden('term-wrap', false);
    } else {
      setHidden('placeholder', false);
    }
  });

  $('connect-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const user = $('os-user').value.trim();
    if (!user || !pending) return;
    try {
      localStorage.setItem(OS_USER_KEY, user);
    } catch (_) {
      // Not remembered; the session works all the same.
    }
    const device = pending;
    pending = null;
    connect(device, user);
  });

  function socketOpen() {
    return ws !== null && ws.readyState === WebSocket.OPEN;
  }

  function sendResize(cols, rows) {
    if (socketOpen()) ws.send(JSON.stringify({ type: 'resize', cols, rows }));
  }

  function fitTerm() {
    try {
      fitAddon.fit();
    } catch (_) {
      // Not laid out yet: the size observer fits again once it is.
    }
  }

  function ensureTerm() {
    if (term) return;
    term = new Terminal({
      fontFamily: 'Menlo, Consolas, "DejaVu Sans Mono", monospace',
      fontSize: 14,
      scrollback: 5000,
      convertEol: false,
      cursorBlink: true,
    });
    fitAddon = new FitAddon.FitAddon();
    term.loadAddon(fitAddon);
    term.open($('terminal'));
    const encoder = new TextEncoder();
    term.onData((text) => {
      if (socketOpen()) ws.send(encoder.encode(text));
    });
    term.onBinary((text) => {
      if (!socketOpen()) return;
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) % 256;
      ws.send(bytes);
    });
    term.onResize(({ cols, rows }) => sendResize(cols, rows));
    new ResizeObserver(() => {
      if (!isHidden('term-wrap')) fitTerm();
    }).observe($('terminal'));
  }

  function setState(text, live) {
    const el = $('term-state');
    el.textContent = text;
    el.classList.toggle('live', live);
  }

  const red = (text) => '\r\n\x1b[31m' + text + '\x1b[0m\r\n';
  const yellow = (text) => '\r\n\x1b[33m' + text + '\x1b[0m\r\n';

  async function connect(device, user) {
    disconnect();
    const mine = ++attempt;
    ensureTerm();
    setHidden('connect-form', true);
    setHidden('term-wrap', false);
    $('term-title').textContent = user + '@' + device.name;
    term.reset();
    fitTerm();
    term.write('Connecting to ' + device.name + ' as ' + user + '...\r\n');
    setState('connecting\u2026', false);

    let ticket;
    try {
      ticket = (await api('/api/ws-ticket', { method: 'POST', body: {} })).ticket;
    } catch (e) {
      if (mine !== attempt) return;
      term.write(red(e.message));
      setState('failed', false);
      return;
    }
    if (mine !== attempt) return;

    const sock = new WebSocket('ws://' + location.host + '/ws?ticket=' + encodeURIComponent(ticket));
    sock.binaryType = 'arraybuffer';
    ws = sock;
    sock.addEventListener('open', () => {
      sock.send(JSON.stringify({
        type: 'start',
        deviceId: device.id,
        username: user,
        cols: term.cols,
        rows: term.rows,
      }));
    });
    sock.addEventListener('message', (event) => {
      if (typeof event.data !== 'string') {
        term.write(new Uint8Array(event.data));
        return;
      }
      let msg;
      try {
        msg = JSON.parse(event.data);
      } catch (_) {
        return;
      }
      if (!msg) return;
      if (msg.type === 'started') {
        setState('connected', true);
        term.focus();
      } else if (msg.type === 'error') {
        term.write(red(msg.message || ''));
      } else if (msg.type === 'closed') {
        term.write(yellow('[' + (msg.reason || 'session closed') + ']'));
      }
    });
    // Errors need nothing of their own: a close always follows.
    sock.addEventListener('close', () => {
      if (ws !== sock) return;
      ws = null;
      setState('disconnected', false);
    });
  }

  function disconnect() {
    attempt++;
    if (!ws) return;
    const sock = ws;
    ws = null;
    try {
      sock.close();
    } catch (_) {
      // Already closing.
    }
    setState('disconnected', false);
  }

  $('disconnect').addEventListener('click', () => {
    disconnect();
    setHidden('term-wrap', true);
    setHidden('placeholder', false);
  });

  loadState();
})();

'use strict';
// The visitor's side of a conversation. Everything the other side wrote is put into the page as
// text nodes; only the emoji tokens known to the site become pictures.
(function () {
  const TOKEN_KEY = 'krvn_visitor_token';
  const VISITOR_KEY = 'krvn_visitor_id';
  // A keystroke tells the site at most this often; the site lets the notice lapse by itself.
  const TYPING_MS = 2500;
  const POLL_MS = 2000;
  const RETRY_MS = 3000;
  // A held poll is asked again at once, but an answer that comes back early every time (a proxy
  // that cuts it) does not make the page poll more than about four times a second.
  const HELD_GAP_MS = 250;

  const state = {
    token: localStorage.getItem(TOKEN_KEY) || '',
    cursor: 0,
    emoji: new Map(),
    rows: new Map(),
    timer: 0,
    generation: 0,
    closed: false,
    agentName: '客服',
    sending: false,
    // What the site offers for holding a poll (0: it does not) and the state it last told.
    waitMax: 0,
    sv: null,
    pollStarted: 0,
    inFlight: -1,
    sentContext: '',
    typingAt: 0,
  };

  const $ = (id) => document.getElementById(id);
  // Taken before a handed-over token is wiped from the address along with them.
  const launchParams = new URLSearchParams(location.search);

  async function api(method, path, body) {
    const headers = {};
    if (state.token) headers['X-Visitor-Token'] = state.token;
    let payload;
    if (body instanceof FormData) payload = body;
    else if (body) payload = new URLSearchParams(body);
    const res = await fetch(path, { method, headers, body: payload, cache: 'no-store' });
    let reply = null;
    try {
      reply = await res.json();
    } catch (e) {
      throw Object.assign(new Error('站点没有正确回答（HTTP ' + res.status + '）'), { code: -1 });
    }
    if (!reply || reply.code !== 0) {
      throw Object.assign(new Error((reply && reply.msg) || '请求失败'), { code: reply ? reply.code : -1 });
    }
    return reply.data || {};
  }

  // Same token rule as the workbench: "[" + a known name of at most 11 characters + "]".
  function appendRichText(parent, text) {
    let plain = '';
    const flush = () => {
      if (plain) parent.appendChild(document.createTextNode(plain));
      plain = '';
    };
    let i = 0;
    while (i < text.length) {
      if (text[i] === '[') {
        const j = text.indexOf(']', i + 1);
        if (j > 0 && j - i <= 12) {
          const name = text.slice(i + 1, j);
          const url = state.emoji.get(name);
          if (url) {
            flush();
            const img = document.createElement('img');
            img.className = 'emoji';
            img.src = url;
            img.alt = '[' + name + ']';
            img.title = name;
            parent.appendChild(img);
            i = j + 1;
            continue;
          }
        }
      }
      plain += text[i];
      i += 1;
    }
    flush();
  }

  // Random, kept in this browser only: it lets the agent see earlier conversations of the same
  // visitor and says nothing else about them.
  function visitorId() {
    let id = localStorage.getItem(VISITOR_KEY) || '';
    if (!/^[0-9a-f]{32}$/.test(id)) {
      const bytes = crypto.getRandomValues(new Uint8Array(16));
      id = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
      localStorage.setItem(VISITOR_KEY, id);
    }
    return id;
  }

  // Where the visitor is. A shop's page that opens the chat may name itself with ?page=&title=.
  function visitorContext() {
    const params = launchParams;
    const page = params.get('page') || '';
    const fromShop = /^https?:\/\//i.test(page);
    let timeZone = '';
    try {
      timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone || '';
    } catch (e) {
      // Old browsers without Intl: the agent sees no local time.
    }
    return {
      visitor_id: visitorId(),
      page_url: fromShop ? page : location.origin + location.pathname,
      page_title: fromShop ? params.get('title') || '' : document.title,
      referrer: document.referrer || '',
      language: navigator.language || '',
      screen: window.screen ? screen.width + 'x' + screen.height : '',
      time_zone: timeZone,
    };
  }

  async function reportContext() {
    const context = visitorContext();
    const text = JSON.stringify(context);
    if (text === state.sentContext || !state.token || state.closed) return;
    state.sentContext = text;
    try {
      await api('POST', '/visitor/context', context);
    } catch (e) {
      state.sentContext = '';
    }
  }

  function reportTyping(typing) {
    if (!state.token || state.closed) return;
    const now = Date.now();
    if (typing && now - state.typingAt < TYPING_MS) return;
    if (!typing && state.typingAt === 0) return;
    state.typingAt = typing ? now : 0;
    api('POST', '/visitor/typing', { typing: typing ? '1' : '0' }).catch(() => {});
  }

  function formatTime(seconds) {
    const d = new Date(seconds * 1000);
    const pad = (n) => String(n).padStart(2, '0');
    return pad(d.getHours()) + ':' + pad(d.getMinutes());
  }

  function formatSize(bytes) {
    if (!bytes) return '';
    if (bytes < 1024) return bytes + ' B';
    if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
    return (bytes / 1024 / 1024).toFixed(1) + ' MB';
  }

  function buildRow(m) {
    const mine = m.sender === 'visitor';
    const row = document.createElement('div');
    row.className = 'row ' + (mine ? 'mine' : 'theirs');
    const meta = document.createElement('div');
    meta.className = 'meta';
    meta.textContent = (mine ? '我' : state.agentName) + ' ' + formatTime(m.created_at);
    row.appendChild(meta);

    const bubble = document.createElement('div');
    bubble.className = 'bubble';
    const file = m.file && m.file.url ? m.file : null;
    if (m.type === 'image' && file) {
      bubble.classList.add('picture');
      const link = document.createElement('a');
      link.href = file.url;
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
      const img = document.createElement('img');
      img.src = file.url;
      img.alt = file.name || '图片';
      img.addEventListener('load', () => keepAtBottom(true));
      link.appendChild(img);
      bubble.appendChild(link);
    } else if (m.type === 'file' && file) {
      const link = document.createElement('a');
      link.className = 'file';
      link.href = file.url;
      link.download = file.name || '';
      const icon = document.createElement('span');
      icon.className = 'icon';
      icon.textContent = '文件';
      const label = document.createElement('span');
      label.textContent = file.name || m.content;
      const size = document.createElement('span');
      size.className = 'size';
      size.textContent = formatSize(file.size);
      label.appendChild(size);
      link.append(icon, label);
      bubble.appendChild(link);
    } else {
      appendRichText(bubble, m.content || '');
    }
    row.appendChild(bubble);
    return row;
  }

  function nearBottom() {
    const box = $('messages');
    return box.scrollHeight - box.scrollTop - box.clientHeight < 60;
  }

  function keepAtBottom(wasNear) {
    if (wasNear) {
      const box = $('messages');
      box.scrollTop = box.scrollHeight;
    }
  }

  function showMessages(messages, deleted) {
    const wasNear = nearBottom();
    for (const m of messages) {
      if (!m.id || state.rows.has(m.id)) continue;
      const row = buildRow(m);
      state.rows.set(m.id, row);
      $('messages').appendChild(row);
    }
    for (const id of deleted || []) {
      const row = state.rows.get(id);
      if (row) {
        row.remove();
        state.rows.delete(id);
      }
    }
    keepAtBottom(wasNear || messages.length > 0);
  }

  function setStatus(data) {
    state.closed = data.state === 'closed';
    if (data.agent_nickname) state.agentName = data.agent_nickname;
    let text = '正在为您接入客服，请稍候…';
    if (data.state === 'open') text = '客服 ' + state.agentName + ' 为您服务';
    if (state.closed) text = '对话已结束';
    $('status').textContent = text;
    $('typing').hidden = !data.typing || state.closed;
    $('closedBar').hidden = !state.closed;
    $('composer').hidden = state.closed;
  }

  function showWelcome(error) {
    state.generation += 1;
    clearTimeout(state.timer);
    state.token = '';
    localStorage.removeItem(TOKEN_KEY);
    state.cursor = 0;
    state.sv = null;
    state.sentContext = '';
    state.typingAt = 0;
    state.rows.clear();
    $('messages').replaceChildren();
    $('chat').hidden = true;
    $('welcome').hidden = false;
    $('status').textContent = '';
    $('startError').textContent = error || '';
    $('nameInput').focus();
  }

  function showChat() {
    $('welcome').hidden = true;
    $('chat').hidden = false;
    $('input').focus();
  }

  function holding() {
    return state.waitMax > 0 && state.sv !== null;
  }

  function schedulePoll(ms) {
    // A held poll under way answers by itself when something happens.
    if (state.inFlight === state.generation && holding()) return;
    clearTimeout(state.timer);
    const generation = state.generation;
    state.timer = setTimeout(() => poll(generation), ms);
  }

  async function poll(generation) {
    if (generation !== state.generation || !state.token) return;
    let path = '/visitor/poll?after=' + state.cursor;
    if (holding()) path += '&wait_ms=' + state.waitMax + '&sv=' + state.sv;
    state.pollStarted = Date.now();
    state.inFlight = generation;
    try {
      const data = await api('GET', path);
      if (generation !== state.generation) return;
      state.inFlight = -1;
      state.cursor = data.cursor || state.cursor;
      state.waitMax = data.poll_wait_max_ms || 0;
      state.sv = typeof data.sv === 'number' ? data.sv : null;
      setStatus(data);
      showMessages(data.messages || [], data.deleted);
      reportContext();
      schedulePoll(holding() ? Math.max(0, state.pollStarted + HELD_GAP_MS - Date.now()) : POLL_MS);
    } catch (e) {
      if (generation !== state.generation) return;
      state.inFlight = -1;
      if (e.code === 2100 || e.code === 2101) {
        showWelcome(e.message);
        return;
      }
      $('status').textContent = '连接失败：' + e.message;
      schedulePoll(RETRY_MS);
    }
  }

  function note(text, bad) {
    const el = $('sendNote');
    el.textContent = text || '';
    el.classList.toggle('bad', !!bad);
  }

  function updateSendButton() {
    $('sendBtn').disabled = state.sending || $('input').value.trim() === '';
  }

  async function sendText() {
    const text = $('input').value;
    if (state.sending || text.trim() === '') return;
    state.sending = true;
    updateSendButton();
    try {
      await api('POST', '/visitor/send', { content: text });
      // The site ends the notice with the message.
      state.typingAt = 0;
      $('input').value = '';
      note('');
      schedulePoll(0);
    } catch (e) {
      note('发送失败：' + e.message, true);
    } finally {
      state.sending = false;
      updateSendButton();
    }
  }

  async function sendFile(file) {
    if (!file) return;
    const form = new FormData();
    form.append('file', file, file.name);
    note('正在发送 ' + file.name + '…');
    try {
      await api('POST', '/visitor/upload', form);
      note('');
      schedulePoll(0);
    } catch (e) {
      note('文件发送失败：' + e.message, true);
    }
  }

  function insertAtCursor(text) {
    const input = $('input');
    const start = input.selectionStart;
    const end = input.selectionEnd;
    input.setRangeText(text, start, end, 'end');
    input.focus();
    updateSendButton();
  }

  function buildEmojiPanel() {
    const panel = $('emojiPanel');
    for (const [name, url] of state.emoji) {
      const button = document.createElement('button');
      button.type = 'button';
      button.title = name;
      const img = document.createElement('img');
      img.src = url;
      img.alt = name;
      button.appendChild(img);
      button.addEventListener('click', () => {
        insertAtCursor('[' + name + ']');
        panel.hidden = true;
      });
      panel.appendChild(button);
    }
    $('emojiBtn').hidden = state.emoji.size === 0;
  }

  async function loadEmoji() {
    try {
      const data = await api('GET', '/visitor/emoji');
      for (const e of data.emoji || []) state.emoji.set(e.name, e.url);
    } catch (e) {
      // Without pictures the tokens stay readable as text.
    }
    buildEmojiPanel();
  }

  async function start(event) {
    event.preventDefault();
    $('startBtn').disabled = true;
    $('startError').textContent = '';
    try {
      const context = visitorContext();
      const data = await api('POST', '/visitor/start', Object.assign({ name: $('nameInput').value.trim() }, context));
      state.token = data.token;
      state.waitMax = data.poll_wait_max_ms || 0;
      state.sentContext = JSON.stringify(context);
      localStorage.setItem(TOKEN_KEY, state.token);
      state.generation += 1;
      showChat();
      schedulePoll(0);
    } catch (e) {
      $('startError').textContent = '无法开始对话：' + e.message;
    } finally {
      $('startBtn').disabled = false;
    }
  }

  function wire() {
    $('startForm').addEventListener('submit', start);
    $('sendBtn').addEventListener('click', sendText);
    $('input').addEventListener('input', () => {
      updateSendButton();
      reportTyping($('input').value.trim() !== '');
    });
    $('input').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        sendText();
      }
    });
    $('emojiBtn').addEventListener('click', (e) => {
      e.stopPropagation();
      $('emojiPanel').hidden = !$('emojiPanel').hidden;
    });
    document.addEventListener('click', (e) => {
      if (!$('emojiPanel').contains(e.target)) $('emojiPanel').hidden = true;
    });
    $('imageBtn').addEventListener('click', () => $('imageInput').click());
    $('fileBtn').addEventListener('click', () => $('fileInput').click());
    for (const id of ['imageInput', 'fileInput']) {
      $(id).addEventListener('change', (e) => {
        const file = e.target.files[0];
        e.target.value = '';
        sendFile(file);
      });
    }
    $('restartBtn').addEventListener('click', () => showWelcome(''));
  }

  // "#t=TOKEN" carries a conversation to another browser; the fragment never reaches the server.
  function takeTokenFromAddress() {
    const match = /^#t=([0-9a-f]{32,128})$/.exec(location.hash);
    if (!match) return;
    state.token = match[1];
    localStorage.setItem(TOKEN_KEY, state.token);
    history.replaceState(null, '', location.pathname);
  }

  wire();
  takeTokenFromAddress();
  loadEmoji().then(() => {
    if (state.token) {
      showChat();
      schedulePoll(0);
    } else {
      showWelcome('');
    }
  });
})();

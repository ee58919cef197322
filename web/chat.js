// The chat page's script: one WebSocket to the page's own host, speaking the
// server's three message forms:
//   "$" + name                              choose my name
//   ">" + target name NUL-padded to 35 bytes + text   private message
//   anything else                           public message, relayed unchanged
// The server relays texts without the sender's name, so this page signs what it
// sends as "name: text" (public) or "name → target: text" (private) and reads
// that form back when it sees it; texts of other clients show as they are.
'use strict';

(() => {
    const NAME_MAX = 34; // bytes of a name
    const NAME_FIELD = 35; // bytes of the target field of a private message
    const TEXT_MAX = 4000; // bytes of one outgoing message
    const LOG_KEEP = 500; // messages kept on screen
    const RETRY_MIN = 1000;
    const RETRY_MAX = 10000;
    const CONNECT_TIMEOUT = 8000;
    const STORE_KEY = 'vornet-chat-name';
    // A public text must not start with "$" or ">" or the server would take it for
    // a name change or a private message; a zero-width space in front keeps it
    // public and invisible. Readers drop it again.
    const GUARD = '\u200b';
    const PRIVATE_ARROW = ' → ';

    const encoder = new TextEncoder();
    const decoder = new TextDecoder();
    const byteLength = (s) => encoder.encode(s).length;
    const $ = (id) => document.getElementById(id);

    const ui = {
        conn: $('conn'),
        connLabel: $('conn-label'),
        connDetail: $('conn-detail'),
        retry: $('retry'),
        me: $('me'),
        meName: $('me-name'),
        log: $('log'),
        empty: $('empty'),
        jump: $('jump'),
        composer: $('composer'),
        to: $('to'),
        toClear: $('to-clear'),
        text: $('text'),
        send: $('send'),
        note: $('composer-note'),
        names: $('names'),
        dialog: $('name-dialog'),
        nameForm: $('name-form'),
        name: $('name'),
        nameError: $('name-error'),
        nameCancel: $('name-cancel'),
    };

    // ---- names -------------------------------------------------------------

    function loadName() {
        try {
            const v = localStorage.getItem(STORE_KEY) || '';
            return checkName(v).error ? '' : v;
        } catch {
            return '';
        }
    }

    function saveName(v) {
        try {
            localStorage.setItem(STORE_KEY, v);
        } catch {
            // Storage may be off (private windows); the name then lasts for this visit.
        }
    }

    // Returns { name } with the cleaned name, or { error } with a reason to show.
    function checkName(raw) {
        const name = String(raw).trim().replace(/\s+/g, ' ');
        if (!name) return { error: 'Please enter a name.' };
        // ":" and "→" would make our own "name: text" signature ambiguous.
        if (/[\u0000-\u001f\u007f:→]/.test(name)) {
            return { error: 'A name cannot contain “:”, “→” or control characters.' };
        }
        const n = byteLength(name);
        if (n > NAME_MAX) {
            return { error: `That name is ${n} bytes long; the limit is ${NAME_MAX}.` };
        }
        return { name };
    }

    // ---- wire format -------------------------------------------------------

    function publicWire(text) {
        return text[0] === '$' || text[0] === '>' ? GUARD + text : text;
    }

    function privateWire(target, text) {
        // The field is counted in UTF-8 bytes: pad with NULs up to exactly 35.
        return '>' + target + '\0'.repeat(NAME_FIELD - byteLength(target)) + text;
    }

    function signed(from, to, text) {
        return to ? `${from}${PRIVATE_ARROW}${to}: ${text}` : `${from}: ${text}`;
    }

    const SIGNATURE =
        /^([^\s:\0-\x1f][^:\0-\x1f]*?)(?: → ([^\s:\0-\x1f][^:\0-\x1f]*?))?: ([\s\S]*)$/;

    // Splits a received text into sender, private target and text when it carries
    // a signature; anything else is shown whole with no sender.
    function parseIncoming(raw) {
        const t = raw[0] === GUARD ? raw.slice(1) : raw;
        const m = SIGNATURE.exec(t);
        if (m && byteLength(m[1]) <= NAME_MAX && (!m[2] || byteLength(m[2]) <= NAME_MAX)) {
            return { from: m[1], to: m[2] || '', text: m[3] };
        }
        return { from: '', to: '', text: t };
    }

    // ---- state -------------------------------------------------------------

    let me = loadName();
    let ws = null;
    let state = '';
    let attempt = 0;
    let retryAt = 0;
    let retryTimer = 0;
    let tickTimer = 0;
    let connectTimer = 0;
    let everOnline = false;
    let unread = 0;
    const pendingEcho = new Map(); // private texts to myself: shown already, skip the echo
    const seenNames = new Set();

    function wsUrl() {
        const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
        return `${scheme}//${location.host}/ws`;
    }

    function setState(s) {
        state = s;
        ui.conn.dataset.state = s;
        ui.connLabel.textContent =
            s === 'online' ? 'Online' : s === 'connecting' ? 'Connecting…' : 'Offline';
        ui.retry.hidden = s !== 'offline';
        updateCountdown();
        updateComposer();
    }

    function updateCountdown() {
        if (state !== 'offline') {
            ui.connDetail.textContent = '';
            return;
        }
        const s = Math.max(0, Math.ceil((retryAt - Date.now()) / 1000));
        ui.connDetail.textContent = `retrying in ${s} s`;
    }

    function clearTimers() {
        clearTimeout(retryTimer);
        clearInterval(tickTimer);
        clearTimeout(connectTimer);
        retryTimer = tickTimer = connectTimer = 0;
    }

    function connect() {
        clearTimers();
        if (ws) {
            const old = ws;
            ws = null;
            old.close();
        }
        setState('connecting');
        let sock;
        try {
            sock = new WebSocket(wsUrl());
        } catch {
            scheduleRetry();
            return;
        }
        sock.binaryType = 'arraybuffer';
        ws = sock;
        connectTimer = setTimeout(() => {
            if (ws === sock && sock.readyState === WebSocket.CONNECTING) sock.close();
        }, CONNECT_TIMEOUT);
        sock.onopen = () => {
            if (ws !== sock) return;
            clearTimeout(connectTimer);
            attempt = 0;
            // The server forgets the name with the connection: say it again each time.
            if (me) sock.send('$' + me);
            if (everOnline) addNote('Reconnected.');
            everOnline = true;
            setState('online');
        };
        sock.onmessage = (ev) => {
            if (ws !== sock) return;
            const raw = typeof ev.data === 'string' ? ev.data : decoder.decode(ev.data);
            receive(raw);
        };
        sock.onclose = () => {
            if (ws !== sock) return;
            ws = null;
            if (state === 'online') {
                addNote('Connection lost. Messages sent while you are away will not reach you.');
            }
            scheduleRetry();
        };
    }

    function scheduleRetry() {
        clearTimers();
        const base = Math.min(RETRY_MAX, RETRY_MIN * 2 ** attempt);
        const delay = Math.round(base * (0.8 + Math.random() * 0.2));
        attempt = Math.min(attempt + 1, 10);
        retryAt = Date.now() + delay;
        retryTimer = setTimeout(connect, delay);
        tickTimer = setInterval(updateCountdown, 250);
        setState('offline');
    }

    // ---- the message list ----------------------------------------------------

    function hue(name) {
        let h = 0;
        for (const ch of name) h = (h * 31 + ch.codePointAt(0)) >>> 0;
        return h % 360;
    }

    function clock(d) {
        return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    }

    function nearBottom() {
        const l = ui.log;
        return l.scrollHeight - l.scrollTop - l.clientHeight < 80;
    }

    function append(li) {
        const stick = nearBottom();
        if (li.classList.contains('msg')) ui.empty.hidden = true;
        ui.log.append(li);
        while (ui.log.childElementCount > LOG_KEEP) ui.log.firstElementChild.remove();
        if (stick || li.classList.contains('own')) {
            ui.log.scrollTop = ui.log.scrollHeight;
            ui.jump.hidden = true;
        } else {
            ui.jump.hidden = false;
        }
    }

    let last = null; // { key, time } of the last message, to group runs of one sender

    // msg: { from, to, text, own, incoming }
    function addMessage(msg) {
        const now = new Date();
        const li = document.createElement('li');
        li.className = 'msg';
        if (msg.own) li.classList.add('own');
        if (msg.to) li.classList.add('private');
        if (!msg.from) li.classList.add('anon');

        const key = `${msg.own}|${msg.from}|${msg.to}`;
        if (last && last.key === key && now - last.time < 120000) li.classList.add('cont');
        last = { key, time: now };

        const meta = document.createElement('div');
        meta.className = 'meta';
        if (msg.own) {
            const who = document.createElement('span');
            who.className = 'who';
            who.textContent = 'You';
            meta.append(who);
        } else if (msg.from) {
            const who = document.createElement('button');
            who.type = 'button';
            who.className = 'who';
            who.tabIndex = -1; // the To field does the same for keyboard users
            who.title = `Write to ${msg.from} privately`;
            who.textContent = msg.from;
            who.style.setProperty('--hue', hue(msg.from));
            who.addEventListener('click', () => setTarget(msg.from));
            meta.append(who);
        }
        if (msg.to) {
            const tag = document.createElement('span');
            tag.className = 'tag';
            tag.textContent = !msg.own && msg.to === me ? 'private to you' : `private to ${msg.to}`;
            meta.append(tag);
        }
        const time = document.createElement('time');
        time.dateTime = now.toISOString();
        time.textContent = clock(now);
        meta.append(time);

        const body = document.createElement('div');
        body.className = 'body';
        body.textContent = msg.text;

        li.append(meta, body);
        append(li);

        if (msg.incoming && document.hidden) {
            unread++;
            document.title = `(${unread}) Vornet chat`;
        }
    }

    function addNote(text) {
        const li = document.createElement('li');
        li.className = 'note';
        li.textContent = text;
        last = null;
        append(li);
    }

    function rememberName(n) {
        if (!n || n === me || seenNames.has(n)) return;
        seenNames.add(n);
        const o = document.createElement('option');
        o.value = n;
        ui.names.append(o);
    }

    function receive(raw) {
        const echo = pendingEcho.get(raw);
        if (echo) {
            if (echo > 1) pendingEcho.set(raw, echo - 1);
            else pendingEcho.delete(raw);
            return;
        }
        const msg = parseIncoming(raw);
        rememberName(msg.from);
        addMessage({ ...msg, own: false, incoming: true });
    }

    // ---- composing -----------------------------------------------------------

    function setTarget(name) {
        ui.to.value = name;
        updateComposer();
        ui.text.focus();
    }

    function target() {
        return ui.to.value.trim();
    }

    function updateComposer() {
        const t = target();
        ui.toClear.hidden = !t;
        ui.composer.classList.toggle('is-private', !!t);
        ui.text.placeholder = t ? `Private to ${t}` : 'Message everyone';
        ui.send.setAttribute('aria-disabled', String(state !== 'online'));
        if (state === 'online' && ui.note.dataset.kind === 'offline') say('');
    }

    function say(text, kind = '') {
        ui.note.textContent = text;
        ui.note.dataset.kind = kind;
    }

    function autosize() {
        ui.text.style.height = 'auto';
        ui.text.style.height = `${Math.min(ui.text.scrollHeight, 160)}px`;
    }

    function send() {
        const text = ui.text.value;
        if (!text.trim()) return;
        if (!me) {
            openNameDialog();
            return;
        }
        if (state !== 'online' || !ws) {
            say('You are offline; your message stays here until the connection is back.',
                'offline');
            return;
        }
        const to = target();
        let wire;
        if (to) {
            if (to.includes('\0') || byteLength(to) > NAME_MAX) {
                say(`A name has at most ${NAME_MAX} bytes; “${to}” is longer.`, 'error');
                ui.to.focus();
                return;
            }
            const body = signed(me, to, text);
            wire = privateWire(to, body);
            // The server also delivers it to me when the target is my own name.
            if (to === me) pendingEcho.set(body, (pendingEcho.get(body) || 0) + 1);
            rememberName(to);
        } else {
            wire = publicWire(signed(me, '', text));
        }
        if (byteLength(wire) > TEXT_MAX) {
            say('That message is too long to send in one piece.', 'error');
            return;
        }
        ws.send(wire);
        addMessage({ from: me, to, text, own: true });
        say('');
        ui.text.value = '';
        autosize();
    }

    // ---- the name dialog -----------------------------------------------------

    function showName() {
        ui.meName.textContent = me || 'Choose a name';
        ui.me.querySelector('.me-label').hidden = !me;
        ui.me.setAttribute('aria-label', me ? `You are ${me}. Change name` : 'Choose a name');
    }

    function openNameDialog() {
        ui.name.value = me;
        ui.nameError.textContent = '';
        ui.nameCancel.hidden = !me;
        if (!ui.dialog.open) ui.dialog.showModal();
        ui.name.focus();
        ui.name.select();
    }

    ui.nameForm.addEventListener('submit', (ev) => {
        ev.preventDefault();
        const r = checkName(ui.name.value);
        if (r.error) {
            ui.nameError.textContent = r.error;
            ui.name.setAttribute('aria-invalid', 'true');
            ui.name.focus();
            return;
        }
        ui.name.removeAttribute('aria-invalid');
        const before = me;
        me = r.name;
        saveName(me);
        showName();
        ui.dialog.close();
        if (me !== before && state === 'online' && ws) {
            ws.send('$' + me);
            addNote(before ? `You are now ${me}.` : `You joined as ${me}.`);
        }
        ui.text.focus();
    });

    ui.nameCancel.addEventListener('click', () => ui.dialog.close());
    ui.dialog.addEventListener('cancel', (ev) => {
        // Without a name there is nothing to go back to.
        if (!me) ev.preventDefault();
    });
    ui.dialog.addEventListener('close', () => ui.text.focus());
    ui.name.addEventListener('input', () => {
        ui.nameError.textContent = '';
        ui.name.removeAttribute('aria-invalid');
    });
    ui.me.addEventListener('click', openNameDialog);

    // ---- wiring --------------------------------------------------------------

    ui.composer.addEventListener('submit', (ev) => {
        ev.preventDefault();
        send();
    });
    ui.text.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
            ev.preventDefault();
            send();
        }
    });
    ui.text.addEventListener('input', autosize);
    ui.to.addEventListener('input', updateComposer);
    ui.to.addEventListener('keydown', (ev) => {
        if (ev.key === 'Escape' && ui.to.value) {
            ev.preventDefault();
            setTarget('');
        } else if (ev.key === 'Enter') {
            ev.preventDefault();
            ui.text.focus();
        }
    });
    ui.toClear.addEventListener('click', () => setTarget(''));
    ui.retry.addEventListener('click', () => {
        attempt = 0;
        connect();
    });
    ui.jump.addEventListener('click', () => {
        ui.log.scrollTop = ui.log.scrollHeight;
        ui.jump.hidden = true;
        ui.text.focus();
    });
    ui.log.addEventListener('scroll', () => {
        if (nearBottom()) ui.jump.hidden = true;
    });
    document.addEventListener('visibilitychange', () => {
        if (!document.hidden) {
            unread = 0;
            document.title = 'Vornet chat';
        }
    });
    window.addEventListener('online', () => {
        if (state === 'offline') connect();
    });

    showName();
    updateComposer();
    connect();
    if (!me) openNameDialog();
    else ui.text.focus();
})();

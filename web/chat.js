// The chat page's script: one WebSocket to the page's own host, speaking the server's
// three message forms:
//   "$" + name                                         choose my name
//   ">" + target name NUL-padded to 35 bytes + text    private message to that name
//   anything else                                      public message, relayed unchanged
//
// The server relays texts without saying who sent them, so this page signs what it sends
// and reads the signature back; a signature is only a claim. What the page can know for
// sure is how a text reached it: a public text never starts with "$" or ">" (the server
// would have taken it for a name or a private message), while the text of a private
// message may. So this page starts every private text with ">", and a text that starts with
// ">" came privately to this page's own name. Its texts on the wire:
//   public          "alice: text"  (a zero-width space first if it would start with $ or >)
//   private         ">alice → bob: text" after the 36-byte head
//   arrival         ZWSP "$alice"          sent on every connect with a name
//   rename          ZWSP "$alice → alicia"
// Texts of other clients are shown as they are, with no sender.
'use strict';

(() => {
    const NAME_MAX = 34; // bytes of a name
    const NAME_FIELD = 35; // bytes of the target field of a private message
    // The chat server buffers a message of at most 1 MiB (its receive limit) and fails the
    // connection of a sender who goes beyond; it counts the bytes of the whole message.
    const MESSAGE_MAX = 1 << 20;
    const COUNTER_FROM = 0.9; // the counter shows from this share of the limit on
    const LOG_KEEP = 500; // entries (messages and notes) kept in the list
    const FOLD_CHARS = 700; // longer texts are folded...
    const FOLD_LINES = 12; // ...and so are texts of more lines
    const RETRY_MIN = 1000;
    const RETRY_MAX = 15000;
    const CONNECT_TIMEOUT = 8000;
    const GROUP_MS = 120000; // messages of one sender this close together form one group
    const STORE_NAME = 'vornet-chat-name';
    const STORE_READER = 'vornet-chat-reader'; // set when the first visit chose to just read
    const GUARD = '\u200b';
    const ARROW = ' → ';
    const PALETTE = 9; // name colours, --c0 to --c8 in the style sheet, most distinct first

    const encoder = new TextEncoder();
    const decoder = new TextDecoder();
    const byteLength = (s) => encoder.encode(s).length;
    const number = (n) => n.toLocaleString('en-US');
    const plural = (n, one, many) => `${number(n)} ${n === 1 ? one : many}`;
    const $ = (id) => document.getElementById(id);

    const ui = {
        app: $('app'),
        conn: $('conn'),
        connLabel: $('conn-label'),
        offline: $('offline'),
        connDetail: $('conn-detail'),
        retry: $('retry'),
        peopleToggle: $('people-toggle'),
        peopleCount: $('people-count'),
        people: $('people'),
        peopleList: $('people-list'),
        peopleEmpty: $('people-empty'),
        peopleClose: $('people-close'),
        me: $('me'),
        meName: $('me-name'),
        log: $('log'),
        trimmed: $('trimmed'),
        list: $('list'),
        jump: $('jump'),
        composer: $('composer'),
        to: $('to'),
        toClear: $('to-clear'),
        text: $('text'),
        send: $('send'),
        note: $('composer-note'),
        counter: $('counter'),
        names: $('names'),
        dialog: $('name-dialog'),
        nameForm: $('name-form'),
        nameTitle: $('name-title'),
        name: $('name'),
        nameError: $('name-error'),
        nameCancel: $('name-cancel'),
        nameSubmit: $('name-submit'),
    };

    // ---- storage -------------------------------------------------------------------------

    function load(key) {
        try {
            return localStorage.getItem(key) || '';
        } catch {
            return ''; // storage may be off (private windows): nothing is remembered
        }
    }

    function store(key, value) {
        try {
            localStorage.setItem(key, value);
        } catch {
            // the value then lasts for this visit
        }
    }

    // ---- names ---------------------------------------------------------------------------

    // Returns { name } with the cleaned name, or { error } with a reason to show.
    function checkName(raw) {
        const name = String(raw).trim().replace(/\s+/g, ' ');
        if (!name) return { error: 'Please enter a name.' };
        // ":" and "→" would make the signatures ambiguous; invisible characters would make
        // a name that looks like another one.
        if (/[\p{Cc}\p{Cf}:→]/u.test(name)) {
            return { error: 'A name cannot contain “:”, “→”, control or invisible characters.' };
        }
        const over = byteLength(name) - NAME_MAX;
        if (over > 0) {
            const n = charsToDrop(name, NAME_MAX);
            return { error: `That is ${plural(n, 'character', 'characters')} too long.` };
        }
        return { name };
    }

    // How many characters must go from the end of s for it to fit in max bytes.
    function charsToDrop(s, max) {
        const chars = Array.from(s);
        let bytes = byteLength(s);
        let n = 0;
        while (bytes > max && chars.length) {
            bytes -= byteLength(chars.pop());
            n++;
        }
        return n;
    }

    // ---- wire format ---------------------------------------------------------------------

    function guarded(text) {
        return text[0] === '$' || text[0] === '>' ? GUARD + text : text;
    }

    function publicWire(from, text) {
        return guarded(`${from}: ${text}`);
    }

    function privateBody(from, to, text) {
        return `>${from}${ARROW}${to}: ${text}`;
    }

    function privateWire(to, body) {
        // The field is counted in UTF-8 bytes: pad with NULs up to exactly 35.
        return '>' + to + '\0'.repeat(NAME_FIELD - byteLength(to)) + body;
    }

    // A name as this page lets one be chosen; a signature with anything else is no name.
    const NAME_RE = '[^\\s:→\\p{Cc}\\p{Cf}][^:→\\p{Cc}\\p{Cf}]*?';
    const SIGNATURE = new RegExp(`^(${NAME_RE})(?:${ARROW}(${NAME_RE}))?: ([\\s\\S]*)$`, 'u');
    const ANNOUNCE = new RegExp(`^${GUARD}\\$(${NAME_RE})(?:${ARROW}(${NAME_RE}))?$`, 'u');
    const fits = (n) => !n || byteLength(n) <= NAME_MAX;

    // What a received text says and how it came:
    //   { kind: 'announce', name, renamedFrom }
    //   { kind: 'message', from, to, text, private }
    // `private` is true only when the text came by private delivery; `to` is what the
    // signature claims.
    function parseIncoming(raw) {
        const a = ANNOUNCE.exec(raw);
        if (a && fits(a[1]) && fits(a[2])) {
            return a[2]
                ? { kind: 'announce', name: a[2], renamedFrom: a[1] }
                : { kind: 'announce', name: a[1], renamedFrom: '' };
        }
        const isPrivate = raw[0] === '>' || raw[0] === '$';
        const t =
            isPrivate && raw[0] === '>' ? raw.slice(1) : raw[0] === GUARD ? raw.slice(1) : raw;
        const m = SIGNATURE.exec(t);
        if (m && fits(m[1]) && fits(m[2])) {
            return { kind: 'message', from: m[1], to: m[2] || '', text: m[3], private: isPrivate };
        }
        return { kind: 'message', from: '', to: '', text: t, private: isPrivate };
    }

    // ---- state ---------------------------------------------------------------------------

    let me = checkName(load(STORE_NAME)).error ? '' : load(STORE_NAME);
    let ws = null;
    let state = '';
    let attempt = 0;
    let retryAt = 0;
    let retryTimer = 0;
    let tickTimer = 0;
    let everOnline = false;
    let announced = ''; // the name the others were last told
    let unreadTitle = 0; // received while the page is hidden
    let unseenBelow = 0; // received while scrolled up
    let dropped = 0; // entries removed from the top of the list
    const confirmed = new Set(); // unheard names the user chose to write to anyway
    const pendingEcho = new Map(); // private texts to my own name: shown already
    // Everyone this page has heard from: name -> { last, announced, colour, was, item }.
    const people = new Map();

    // ---- the connection ------------------------------------------------------------------

    function wsUrl() {
        const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
        return `${scheme}//${location.host}/ws`;
    }

    function setState(s) {
        state = s;
        ui.conn.dataset.state = s;
        ui.connLabel.textContent =
            s === 'online' ? 'Online' : s === 'connecting' ? 'Connecting…' : 'Offline';
        ui.offline.hidden = s !== 'offline';
        updateCountdown();
        updateComposer();
    }

    function updateCountdown() {
        if (state !== 'offline') return;
        if (!retryTimer) {
            ui.connDetail.textContent = document.hidden
                ? 'Retrying when you come back to this page.'
                : 'Retrying when the network is back.';
            return;
        }
        const s = Math.max(0, Math.ceil((retryAt - Date.now()) / 1000));
        ui.connDetail.textContent = `retrying in ${s} s`;
    }

    function clearTimers() {
        clearTimeout(retryTimer);
        clearInterval(tickTimer);
        retryTimer = tickTimer = 0;
    }

    // The browser logs every failed connection attempt on the console, whatever the page
    // does; what the page can do is not try when it cannot work (offline, or hidden) and
    // never close a socket that is still connecting, which logs a second message.
    function connect() {
        clearTimers();
        if (ws) {
            const old = ws;
            ws = null;
            if (old.readyState === WebSocket.OPEN) old.close();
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
        const giveUp = setTimeout(() => {
            // Abandoned, not closed: should it still open, onopen closes it.
            if (ws === sock && sock.readyState === WebSocket.CONNECTING) {
                ws = null;
                scheduleRetry();
            }
        }, CONNECT_TIMEOUT);
        sock.onopen = () => {
            clearTimeout(giveUp);
            if (ws !== sock) {
                sock.close();
                return;
            }
            attempt = 0;
            // The server forgets the name with the connection: say it again each time, and
            // tell the others that this name is here.
            if (me) {
                sock.send('$' + me);
                announce(sock);
            }
            if (everOnline)
                addNote('Reconnected. What was said while you were away did not reach you.');
            everOnline = true;
            setState('online');
        };
        sock.onmessage = (ev) => {
            if (ws !== sock) return;
            receive(typeof ev.data === 'string' ? ev.data : decoder.decode(ev.data));
        };
        sock.onclose = () => {
            clearTimeout(giveUp);
            if (ws !== sock) return;
            ws = null;
            if (state === 'online') addNote('Connection lost.');
            scheduleRetry();
        };
    }

    // An arrival, or a rename when the others last heard another name from this page (also
    // one chosen while offline).
    function announce(sock) {
        sock.send(GUARD + '$' + (announced && announced !== me ? announced + ARROW + me : me));
        announced = me;
    }

    function scheduleRetry() {
        clearTimers();
        if (navigator.onLine === false || document.hidden) {
            setState('offline'); // the online and visibilitychange events try again
            return;
        }
        const base = Math.min(RETRY_MAX, RETRY_MIN * 2 ** attempt);
        const delay = Math.round(base * (0.8 + Math.random() * 0.2));
        attempt = Math.min(attempt + 1, 10);
        retryAt = Date.now() + delay;
        retryTimer = setTimeout(connect, delay);
        tickTimer = setInterval(updateCountdown, 250);
        setState('offline');
    }

    // Back on a hidden page that stopped trying: try now.
    function retrySoon() {
        if (state === 'offline' && !retryTimer) connect();
    }

    // ---- people --------------------------------------------------------------------------

    // A colour for a name not yet coloured: the first one nobody has, else the one whose
    // holders were heard from longest ago. Colours stay with their person for the visit.
    function pickColour() {
        const lastUse = new Array(PALETTE).fill(-1);
        for (const p of people.values()) {
            if (p.colour >= 0) lastUse[p.colour] = Math.max(lastUse[p.colour], p.last);
        }
        let best = 0;
        for (let i = 0; i < PALETTE; i++) {
            if (lastUse[i] < 0) return i;
            if (lastUse[i] < lastUse[best]) best = i;
        }
        return best;
    }

    function person(name) {
        let p = people.get(name);
        if (!p) {
            p = { last: 0, announced: false, colour: -1, was: '', item: null };
            p.colour = pickColour();
            people.set(name, p);
            const o = document.createElement('option');
            o.value = name;
            ui.names.append(o);
        }
        return p;
    }

    function heard(name, now, announced = false) {
        const p = person(name);
        p.last = now.getTime();
        if (announced) p.announced = true;
        renderPerson(name, p);
        ui.peopleList.prepend(p.item); // most recent first
        ui.peopleEmpty.hidden = true;
        ui.peopleCount.textContent = String(people.size);
        return p;
    }

    function renderPerson(name, p) {
        if (!p.item) {
            const li = document.createElement('li');
            const b = document.createElement('button');
            b.type = 'button';
            b.className = 'person';
            const dot = document.createElement('span');
            dot.className = 'swatch';
            dot.setAttribute('aria-hidden', 'true');
            const n = document.createElement('span');
            n.className = 'person-name';
            n.dir = 'auto';
            const was = document.createElement('span');
            was.className = 'person-was';
            const mark = document.createElement('span');
            mark.className = 'person-mark';
            const seen = document.createElement('time');
            seen.className = 'person-seen';
            b.append(dot, n, was, mark, seen);
            b.addEventListener('click', () => {
                setTarget(b.dataset.name);
                if (!wide.matches) showPeople(false, false);
            });
            li.append(b);
            p.item = li;
        }
        const b = p.item.firstElementChild;
        b.dataset.name = name;
        b.dataset.colour = p.colour;
        b.querySelector('.person-name').textContent = name;
        const formerly = b.querySelector('.person-was');
        formerly.textContent = '';
        if (p.was) formerly.append(words`was ${p.was}`);
        b.querySelector('.person-mark').textContent = p.announced ? '' : 'not seen joining';
        const t = b.querySelector('.person-seen');
        t.dateTime = new Date(p.last).toISOString();
        t.title = new Date(p.last).toLocaleString();
        t.textContent = ago(p.last);
    }

    function ago(ms) {
        const s = Math.round((Date.now() - ms) / 1000);
        if (s < 60) return 'just now';
        const m = Math.round(s / 60);
        if (m < 60) return `${m} min ago`;
        return `at ${clock(new Date(ms))}`;
    }

    function refreshTimes() {
        for (const [name, p] of people) if (p.item) renderPerson(name, p);
    }

    const wide = window.matchMedia('(min-width: 1100px)');

    function showPeople(open, focus = true) {
        ui.app.classList.toggle('people-open', open);
        ui.peopleToggle.setAttribute('aria-expanded', String(open));
        if (open && focus) (ui.peopleList.querySelector('button') || ui.peopleClose).focus();
        if (!open && focus) ui.peopleToggle.focus();
    }

    // Someone renamed: the old name's entry, colour and private draft move to the new one.
    function renamed(from, to, now) {
        const old = people.get(from);
        const taken = people.has(to); // then that name keeps its own colour
        const p = person(to);
        if (old && old !== p) {
            if (!taken) p.colour = old.colour;
            if (old.item) old.item.remove();
            old.item = null;
            people.delete(from);
            ui.names.querySelector(`option[value="${CSS.escape(from)}"]`)?.remove();
        }
        p.was = from;
        heard(to, now, true);
        if (target() === from) {
            ui.to.value = to;
            updateComposer();
            say(words`${from} is now ${to}: your message goes to ${to}.`);
        }
    }

    // ---- the message list ----------------------------------------------------------------

    function clock(d) {
        return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    }

    function nearBottom() {
        const l = ui.log;
        return l.scrollHeight - l.scrollTop - l.clientHeight < 80;
    }

    // Entries wait for the end of the current burst of events and go in together, so that a
    // flood of messages costs one layout, not one each.
    let pending = [];
    let flushTimer = 0;

    function append(li, own) {
        pending.push({ li, own });
        if (own) flush();
        else if (!flushTimer) flushTimer = setTimeout(flush, 0);
    }

    function flush() {
        clearTimeout(flushTimer);
        flushTimer = 0;
        if (!pending.length) return;
        const stick = nearBottom();
        const own = pending.some((p) => p.own);
        const unseen = pending.filter((p) => p.li.classList.contains('msg')).length;
        ui.list.append(...pending.map((p) => p.li));
        pending = [];
        const over = ui.list.childElementCount - LOG_KEEP;
        for (let i = 0; i < over; i++) ui.list.firstElementChild.remove();
        if (over > 0) {
            dropped += over;
            ui.trimmed.hidden = false;
            ui.trimmed.textContent =
                `${plural(dropped, 'older entry was', 'older entries were')} removed from ` +
                `view: this page keeps the latest ${LOG_KEEP}.`;
        }
        if (stick || own) {
            scrollToEnd();
        } else if (unseen) {
            unseenBelow += unseen;
            ui.jump.textContent = plural(unseenBelow, 'new message', 'new messages');
            ui.jump.hidden = false;
        }
    }

    function scrollToEnd() {
        ui.log.scrollTop = ui.log.scrollHeight;
        unseenBelow = 0;
        ui.jump.hidden = true;
    }

    // Text with its web addresses as links. Only http and https addresses become links, so
    // no text can make a javascript: or data: link.
    const URL_RE = /\b(?:https?:\/\/|www\.)[^\s<>"]+/gi;

    function linkify(parent, text) {
        let at = 0;
        for (const m of text.matchAll(URL_RE)) {
            let s = m[0];
            // Trailing punctuation belongs to the sentence, and a closing bracket too unless
            // the address opened one.
            while (/[.,;:!?'"»”’]$/.test(s) || (/[)\]]$/.test(s) && !opensOwnBracket(s))) {
                s = s.slice(0, -1);
            }
            let url;
            try {
                url = new URL(/^www\./i.test(s) ? `https://${s}` : s);
            } catch {
                continue;
            }
            if (url.protocol !== 'http:' && url.protocol !== 'https:') continue;
            parent.append(text.slice(at, m.index));
            const a = document.createElement('a');
            a.href = url.href;
            a.target = '_blank';
            a.rel = 'noopener noreferrer nofollow ugc';
            a.textContent = s;
            parent.append(a);
            at = m.index + s.length;
        }
        parent.append(text.slice(at));
    }

    // True when the address opened the bracket it ends with, as in .../Fish_(animal).
    function opensOwnBracket(s) {
        const close = s[s.length - 1];
        const count = (c) => s.split(c).length - 1;
        return count(close === ')' ? '(' : '[') >= count(close);
    }

    function isLong(text) {
        if (text.length > FOLD_CHARS) return true;
        let lines = 1;
        for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) {
            if (++lines > FOLD_LINES) return true;
        }
        return false;
    }

    // The start of a long text: no half character, at most FOLD_LINES lines, cut at a space.
    function preview(text) {
        let s = text.slice(0, FOLD_CHARS);
        if (/[\ud800-\udbff]$/.test(s)) s = s.slice(0, -1);
        s = s.split('\n').slice(0, FOLD_LINES).join('\n');
        const space = s.lastIndexOf(' ');
        if (space > FOLD_CHARS * 0.8) s = s.slice(0, space);
        return s + '…';
    }

    function fillBody(body, text, folded) {
        body.textContent = '';
        linkify(body, folded ? preview(text) : text);
    }

    let last = null; // { key, time } of the last message, to group runs of one sender
    let folds = 0;

    // m: { from, to, text, own, private, claimed, shared }, where `claimed` marks a text
    // whose signature says private although it came to everyone, `shared` one signed with
    // my own name that I did not send.
    function addMessage(m) {
        const now = new Date();
        const li = document.createElement('li');
        li.className = 'msg';
        li.classList.toggle('own', !!m.own);
        li.classList.toggle('private', !!m.private);
        li.classList.toggle('anon', !m.from);
        const p = !m.own && m.from && !m.shared ? heard(m.from, now) : null;
        const unannounced = !!p && !p.announced && !m.shared;
        if (p) li.dataset.colour = p.colour;

        const key = [m.own, m.from, m.private, m.to, m.claimed, m.shared, unannounced].join('|');
        if (last && last.key === key && now - last.time < GROUP_MS) li.classList.add('cont');
        last = { key, time: now };

        // Every message carries its sender and time; in a group only the first shows them,
        // the others keep them for screen readers.
        const meta = document.createElement('div');
        meta.className = 'meta';
        if (m.own) {
            meta.append(span('who', 'You'));
        } else if (m.from) {
            const who = document.createElement('button');
            who.type = 'button';
            who.className = 'who';
            who.dir = 'auto';
            who.textContent = m.from;
            who.setAttribute('aria-label', `${m.from}, write privately`);
            who.tabIndex = -1; // the list of people heard from does the same for keyboard users
            who.addEventListener('click', () => setTarget(m.from));
            meta.append(who);
        } else {
            meta.append(span('who none', 'No name'));
        }
        if (m.private) {
            const tag = m.own ? words`private to ${m.to}` : 'private to you';
            meta.append(span('tag tag-private', tag));
        }
        if (m.own && m.private && !people.has(m.to) && m.to !== me) {
            meta.append(span('tag tag-warn', 'may reach no one'));
        }
        if (unannounced) meta.append(span('tag tag-warn', 'not seen joining'));
        if (m.shared) meta.append(span('tag tag-warn', 'not you: same name'));
        const time = document.createElement('time');
        time.dateTime = now.toISOString();
        time.title = now.toLocaleString();
        time.textContent = clock(now);
        meta.append(time);

        const bubble = document.createElement('div');
        bubble.className = 'bubble';
        const body = document.createElement('div');
        body.className = 'body';
        body.dir = 'auto';
        bubble.append(body);
        if (isLong(m.text)) {
            const id = `fold-${++folds}`;
            body.id = id;
            fillBody(body, m.text, true);
            const more = document.createElement('button');
            more.type = 'button';
            more.className = 'more';
            more.textContent = 'Show more';
            more.setAttribute('aria-expanded', 'false');
            more.setAttribute('aria-controls', id);
            more.addEventListener('click', () => {
                const open = more.getAttribute('aria-expanded') !== 'true';
                fillBody(body, m.text, !open);
                more.setAttribute('aria-expanded', String(open));
                more.textContent = open ? 'Show less' : 'Show more';
            });
            bubble.append(more);
        } else {
            fillBody(body, m.text, false);
        }
        li.append(meta, bubble);
        if (m.claimed) {
            const claim =
                m.to === me ? words`Says “private to you”` : words`Says “private to ${m.to}”`;
            claim.append(', but it was sent to everyone.');
            li.append(span('claim', claim));
        }
        append(li, m.own);

        if (!m.own && document.hidden) {
            unreadTitle++;
            document.title = `(${unreadTitle}) Vornet chat`;
        }
    }

    function span(cls, content) {
        const s = document.createElement('span');
        s.className = cls;
        s.append(content);
        return s;
    }

    // A sentence of this page with names in it, as nodes: each name is isolated in a <bdi>,
    // so that a right-to-left name keeps its place in the sentence and takes no punctuation
    // from it.   words`${a} is now ${b}.`
    function words(strings, ...names) {
        const f = document.createDocumentFragment();
        strings.forEach((s, i) => {
            f.append(s);
            if (i < names.length) {
                const b = document.createElement('bdi');
                b.textContent = names[i];
                f.append(b);
            }
        });
        return f;
    }

    function addNote(content) {
        const li = document.createElement('li');
        li.className = 'note';
        li.append(content);
        last = null;
        append(li, false);
    }

    function receive(raw) {
        const echo = pendingEcho.get(raw);
        if (echo) {
            if (echo > 1) pendingEcho.set(raw, echo - 1);
            else pendingEcho.delete(raw);
            return;
        }
        const now = new Date();
        const r = parseIncoming(raw);
        if (r.kind === 'announce') {
            if (r.renamedFrom) {
                if (r.renamedFrom === me || r.name === me) return;
                renamed(r.renamedFrom, r.name, now);
                addNote(words`${r.renamedFrom} is now ${r.name}.`);
            } else if (r.name !== me) {
                const known = people.has(r.name);
                heard(r.name, now, true);
                if (!known) addNote(words`${r.name} joined.`);
            }
            return;
        }
        const shared = !!r.from && r.from === me;
        addMessage({
            from: r.from,
            to: r.to,
            text: r.text,
            own: false,
            private: r.private,
            claimed: !r.private && !!r.to,
            shared,
        });
    }

    // ---- composing -----------------------------------------------------------------------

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
        ui.text.placeholder = !me
            ? 'Choose a name to write'
            : t
              ? `Private to \u2068${t}\u2069` // isolated, as a <bdi> would be
              : 'Message everyone';
        ui.send.setAttribute('aria-disabled', String(state !== 'online'));
        if (state === 'online' && ui.note.dataset.kind === 'offline') say('');
        if (ui.note.dataset.kind === 'unheard' && t !== ui.note.dataset.target) say('');
        if (ui.note.dataset.kind === 'error') say('');
        updateCounter();
    }

    function say(content, kind = '') {
        ui.note.textContent = '';
        ui.note.append(content);
        ui.note.dataset.kind = kind;
        delete ui.note.dataset.target;
    }

    function wireFor(to, text) {
        return to ? privateWire(to, privateBody(me || 'x', to, text)) : publicWire(me || 'x', text);
    }

    // The counter near the limit, and a "too long" error that goes as soon as it fits.
    function updateCounter() {
        const text = ui.text.value;
        // Up to 3 bytes per UTF-16 unit: far below the limit nothing needs counting.
        let n = 0;
        if (text.length * 3 >= MESSAGE_MAX * COUNTER_FROM) n = byteLength(wireFor(target(), text));
        const show = n >= MESSAGE_MAX * COUNTER_FROM;
        ui.counter.hidden = !show;
        ui.counter.classList.toggle('over', n > MESSAGE_MAX);
        if (show) ui.counter.textContent = `${number(n)} / ${number(MESSAGE_MAX)} bytes`;
        if (ui.note.dataset.kind === 'long' && n <= MESSAGE_MAX) say('');
        return n;
    }

    // The direction of the message box follows its first letter, as dir="auto" would; on a
    // box with a long paste dir="auto" costs the browser seconds, this a glance at the start.
    const RTL_SCRIPTS = ['Arabic', 'Hebrew', 'Syriac', 'Thaana', 'Nko', 'Adlam'];
    const RTL_LETTER = new RegExp(`[${RTL_SCRIPTS.map((s) => `\\p{Script=${s}}`).join('')}]`, 'u');

    function textDirection(text) {
        const m = /\p{L}/u.exec(text.slice(0, 2000));
        return m && RTL_LETTER.test(m[0]) ? 'rtl' : 'ltr';
    }

    function autosize() {
        ui.text.dir = textDirection(ui.text.value);
        // A long paste fills the box anyway: measuring its height would lay all of it out.
        if (ui.text.value.length > 5000) {
            ui.text.style.height = '160px';
            return;
        }
        ui.text.style.height = 'auto';
        ui.text.style.height = `${Math.min(ui.text.scrollHeight, 160)}px`;
    }

    // Names this page has heard that the user may have meant instead of `to`.
    function lookalikes(to) {
        const low = to.toLowerCase();
        const out = [];
        for (const n of people.keys()) {
            const l = n.toLowerCase();
            if (l === low || l.startsWith(low) || low.startsWith(l) || distance(l, low) <= 2) {
                out.push(n);
            }
        }
        return out.slice(0, 3);
    }

    function distance(a, b) {
        if (Math.abs(a.length - b.length) > 2) return 3;
        let prev = Array.from({ length: b.length + 1 }, (_, j) => j);
        for (let i = 1; i <= a.length; i++) {
            const cur = [i];
            for (let j = 1; j <= b.length; j++) {
                cur[j] = Math.min(
                    prev[j] + 1,
                    cur[j - 1] + 1,
                    prev[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1),
                );
            }
            prev = cur;
        }
        return prev[b.length];
    }

    // Before the first private message to a name this page has not heard from: the server
    // delivers to whoever holds the name right now and says nothing when nobody does.
    function warnUnheard(to) {
        ui.note.textContent = '';
        ui.note.dataset.kind = 'unheard';
        ui.note.dataset.target = to;
        const p = document.createElement('p');
        p.append(
            words`Nobody called “${to}” has been heard from since you opened this page,`,
            ' so this may reach no one. Press Send again to send it anyway.',
        );
        ui.note.append(p);
        const alike = lookalikes(to);
        if (alike.length) {
            const q = document.createElement('p');
            q.append('Did you mean ');
            alike.forEach((n, i) => {
                if (i) q.append(i === alike.length - 1 ? ' or ' : ', ');
                const b = document.createElement('button');
                b.type = 'button';
                b.className = 'link';
                b.dir = 'auto';
                b.textContent = n;
                b.addEventListener('click', () => setTarget(n));
                q.append(b);
            });
            q.append('?');
            ui.note.append(q);
        }
    }

    function send() {
        const text = ui.text.value;
        if (!text.trim()) return;
        if (!me) {
            openNameDialog();
            return;
        }
        if (state !== 'online' || !ws) {
            say(
                'You are offline; your message stays here until the connection is back.',
                'offline',
            );
            return;
        }
        const to = target();
        if (to && (byteLength(to) > NAME_MAX || /[\0-\x1f]/.test(to))) {
            const n = charsToDrop(to, NAME_MAX);
            const why = words`“${to}” is `;
            why.prepend(`A name has at most ${NAME_MAX} bytes: `);
            why.append(`${plural(n, 'character', 'characters')} too long.`);
            say(why, 'error');
            ui.to.focus();
            return;
        }
        const n = updateCounter();
        if (n > MESSAGE_MAX) {
            say(
                `Too long by ${number(n - MESSAGE_MAX)} bytes: a message takes at most ` +
                    `${number(MESSAGE_MAX)} bytes (most accented letters count 2, emoji 4).`,
                'long',
            );
            return;
        }
        if (to && to !== me && !people.has(to) && !confirmed.has(to)) {
            confirmed.add(to);
            warnUnheard(to);
            return;
        }
        if (to) {
            const body = privateBody(me, to, text);
            // The server also delivers it to me when the target is my own name.
            if (to === me) pendingEcho.set(body, (pendingEcho.get(body) || 0) + 1);
            ws.send(privateWire(to, body));
        } else {
            ws.send(publicWire(me, text));
        }
        addMessage({ from: me, to, text, own: true, private: !!to });
        say('');
        ui.text.value = '';
        autosize();
        updateCounter();
    }

    // ---- the name dialog -----------------------------------------------------------------

    function showName() {
        ui.meName.textContent = me || 'Choose a name';
        ui.me.classList.toggle('unnamed', !me);
        ui.me.setAttribute('aria-label', me ? `You are ${me}. Change your name` : 'Choose a name');
    }

    function openNameDialog() {
        ui.name.value = me;
        ui.nameError.textContent = '';
        ui.name.removeAttribute('aria-invalid');
        ui.nameTitle.textContent = me ? 'Change your name' : 'Choose your name';
        ui.nameSubmit.textContent = me ? 'Rename' : 'Join chat';
        ui.nameCancel.textContent = me ? 'Cancel' : 'Just read';
        if (!ui.dialog.open) ui.dialog.showModal();
        ui.name.focus();
        ui.name.select();
    }

    function nameFeedback() {
        const v = ui.name.value.trim();
        const over = byteLength(v) - NAME_MAX;
        if (over > 0) {
            const n = charsToDrop(v, NAME_MAX);
            ui.nameError.textContent = `${plural(n, 'character', 'characters')} too long.`;
            ui.name.setAttribute('aria-invalid', 'true');
        } else {
            ui.nameError.textContent = '';
            ui.name.removeAttribute('aria-invalid');
        }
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
        const before = me;
        me = r.name;
        store(STORE_NAME, me);
        showName();
        ui.dialog.close();
        ui.text.focus();
        updateComposer();
        if (me !== before && state === 'online' && ws) {
            ws.send('$' + me);
            announce(ws);
            addNote(
                before
                    ? words`You are now ${me}; the others see “${before} is now ${me}”.`
                    : words`You joined as ${me}.`,
            );
        }
    });

    ui.nameCancel.addEventListener('click', () => ui.dialog.close());
    ui.dialog.addEventListener('close', () => {
        if (!me) store(STORE_READER, '1');
        ui.text.focus();
    });
    ui.name.addEventListener('input', nameFeedback);
    ui.me.addEventListener('click', openNameDialog);

    // ---- wiring --------------------------------------------------------------------------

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
    ui.text.addEventListener('input', () => {
        autosize();
        updateCounter();
    });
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
        scrollToEnd();
        ui.text.focus();
    });
    // Whether the list shows its end, as of the last scroll: when the list gets shorter (a
    // warning under the message box, a growing box, a phone's keyboard), it keeps showing it.
    let atEnd = true;
    ui.log.addEventListener('scroll', () => {
        atEnd = nearBottom();
        if (atEnd) {
            unseenBelow = 0;
            ui.jump.hidden = true;
        }
    });
    new ResizeObserver(() => {
        if (atEnd) ui.log.scrollTop = ui.log.scrollHeight;
    }).observe(ui.log);
    ui.peopleToggle.addEventListener('click', () =>
        showPeople(!ui.app.classList.contains('people-open')),
    );
    ui.peopleClose.addEventListener('click', () => showPeople(false));
    ui.people.addEventListener('keydown', (ev) => {
        if (ev.key === 'Escape' && !wide.matches) showPeople(false);
    });
    document.addEventListener('visibilitychange', () => {
        if (!document.hidden) {
            unreadTitle = 0;
            document.title = 'Vornet chat';
            retrySoon();
        }
    });
    window.addEventListener('online', () => {
        if (state !== 'offline') return;
        attempt = 0;
        connect();
    });
    setInterval(refreshTimes, 30000);

    showName();
    updateComposer();
    connect();
    if (!me && !load(STORE_READER)) openNameDialog();
    else ui.text.focus();
})();

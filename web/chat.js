// The chat page's script: one WebSocket to the page's own host, speaking the server's
// three message forms:
//   "$" + name                                         choose my name
//   ">" + target name NUL-padded to 35 bytes + text    private message to that name
//   anything else                                      public message, relayed unchanged
//
// The server relays texts without saying who sent them; the pages agree on what they put
// inside them. A page's texts on the wire:
//   public          "alice: text"            (a zero-width space first if it would start
//                                             with $ or >, which the server would take)
//   private         ">alice → bob: text"     after the 36-byte head
//   announcement    ZWSP "$alice"            on connecting, every minute, and on leaving
//   rename          ZWSP "$alice → alicia"
// Each ends with a seal: U+2063 (an invisible separator no name may hold), "vn1", then
// fields separated by spaces:
//   i=SESSION   one page's random id, for presence      t=MS   the sender's clock
//   q=NONCE     roll call: an announcement asking every page to answer
//   a=NONCE     the answer, sent privately to the name that asked
//   bye         the page is closing
//   k=KEY s=SIG the page's public key (ECDSA P-256, raw, base64url) and its signature of
//               everything before " s=", after one letter for the kind of text: "p" public,
//               "m" private, "a" announcement.
// A public text never starts with "$" or ">", while the text of a private message may, so
// this page starts every private text with ">": a text that starts with ">" came privately
// to this page's own name. Texts of other clients are shown as they are.
//
// What a signature shows: that the text came from the browser that holds the key. The
// first key seen for a name is remembered (trust on first use); a later text under that
// name with another key, or unsigned, is marked as not from the person seen before.
'use strict';

(() => {
    const NAME_MAX = 34; // bytes of a name
    const NAME_FIELD = 35; // bytes of the target field of a private message
    // The chat server buffers a message of at most 1 MiB (its receive limit) and fails the
    // connection of a sender who goes beyond; it counts the bytes of the whole message.
    const MESSAGE_MAX = 1 << 20;
    const COUNTER_FROM = 0.9; // the counter shows from this share of the limit on
    const LOG_KEEP = 500; // entries kept in the list while the reader is at its end
    const LOG_HOLD = 2000; // ...and while the reader is scrolled up, reading
    const FOLD_CHARS = 700; // longer texts are folded...
    const FOLD_LINES = 12; // ...and so are texts of more lines
    const RETRY_MIN = 1000;
    const RETRY_MAX = 15000;
    const CONNECT_TIMEOUT = 8000;
    const GROUP_MS = 120000; // messages of one sender this close together form one group
    const HEARTBEAT_MS = 60000; // each page announces itself this often
    const GONE_MS = 180000; // a page not heard from for this long has left
    const CENSUS_MS = 5000; // after connecting, pages that do not answer in this time left
    const BACK_MS = 3000; // a page that says goodbye and is back this soon was reloaded
    const STALE_MS = 15 * 60000; // a signature dated further from now is not taken as fresh
    const ANSWERS_PER_MINUTE = 30; // roll calls answered at most
    const TRUST_KEEP = 300; // names whose keys are remembered
    const PEOPLE_KEEP = 1000; // names and pages tracked at most: the least recent go
    const HISTORY_KEEP = 50; // sent messages that Up brings back
    const STORE_NAME = 'vornet-chat-name';
    const STORE_READER = 'vornet-chat-reader'; // set when the first visit chose to just read
    const STORE_TRUST = 'vornet-chat-keys';
    const ZWSP = '\u200b';
    const SEP = '\u2063';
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
        trustNote: $('trust-note'),
        peopleToggle: $('people-toggle'),
        peopleCount: $('people-count'),
        people: $('people'),
        hereList: $('here-list'),
        hereEmpty: $('here-empty'),
        goneHead: $('gone-head'),
        goneList: $('gone-list'),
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
        toHint: $('to-hint'),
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
        if (byteLength(name) > NAME_MAX) {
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

    // ---- keys ----------------------------------------------------------------------------

    // Web Crypto exists only in secure contexts (https, or this machine): elsewhere the page
    // sends unsigned texts and cannot check anybody's signature.
    const subtle = window.isSecureContext && window.crypto && crypto.subtle ? crypto.subtle : null;
    const ALG = { name: 'ECDSA', namedCurve: 'P-256' };
    const SIGN = { name: 'ECDSA', hash: 'SHA-256' };

    function b64u(bytes) {
        let s = '';
        for (const b of new Uint8Array(bytes)) s += String.fromCharCode(b);
        return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    }

    function unb64u(s) {
        const bin = atob(s.replace(/-/g, '+').replace(/_/g, '/'));
        return Uint8Array.from(bin, (c) => c.charCodeAt(0));
    }

    const SESSION = b64u(crypto.getRandomValues(new Uint8Array(8)));

    // The key pair lives in IndexedDB, its private half not extractable: scripts of this
    // page can sign with it but nobody can read it out. Without IndexedDB it lasts a visit.
    function keyStore(mode, fn) {
        return new Promise((resolve, reject) => {
            const open = indexedDB.open('vornet-chat', 1);
            open.onupgradeneeded = () => open.result.createObjectStore('keys');
            open.onerror = () => reject(open.error);
            open.onsuccess = () => {
                const db = open.result;
                const tx = db.transaction('keys', mode);
                const req = fn(tx.objectStore('keys'));
                tx.oncomplete = () => {
                    db.close();
                    resolve(req.result);
                };
                tx.onabort = tx.onerror = () => {
                    db.close();
                    reject(tx.error);
                };
            };
        });
    }

    async function loadIdentity() {
        if (!subtle) return null;
        let pair = await keyStore('readonly', (s) => s.get('me')).catch(() => null);
        if (!pair) {
            pair = await subtle.generateKey(ALG, false, ['sign', 'verify']);
            // Two tabs of a first visit may race: the key stored first is everybody's.
            await keyStore('readwrite', (s) => s.add(pair, 'me')).catch(() => {});
            pair = (await keyStore('readonly', (s) => s.get('me')).catch(() => null)) || pair;
        }
        const raw = await subtle.exportKey('raw', pair.publicKey);
        return { priv: pair.privateKey, pub: b64u(raw) };
    }

    let identity = null;

    const keyCache = new Map(); // base64url -> Promise of the imported key, or null
    function publicKey(text) {
        let p = keyCache.get(text);
        if (!p) {
            p = subtle.importKey('raw', unb64u(text), ALG, false, ['verify']).catch(() => null);
            if (keyCache.size >= 500) keyCache.delete(keyCache.keys().next().value);
            keyCache.set(text, p);
        }
        return p;
    }

    // The names this page has seen keys for, kept on this device: name -> key.
    const trust = new Map();
    try {
        for (const [n, k] of JSON.parse(load(STORE_TRUST) || '[]')) trust.set(n, k);
    } catch {
        // unreadable: start afresh
    }

    function bind(name, key) {
        trust.delete(name); // most recent last: the oldest go first
        trust.set(name, key);
        while (trust.size > TRUST_KEEP) trust.delete(trust.keys().next().value);
        store(STORE_TRUST, JSON.stringify([...trust]));
    }

    // ---- wire format ---------------------------------------------------------------------

    function guarded(text) {
        return text[0] === '$' || text[0] === '>' ? ZWSP + text : text;
    }

    function privateWire(to, body) {
        // The field is counted in UTF-8 bytes: pad with NULs up to exactly 35.
        return '>' + to + '\0'.repeat(NAME_FIELD - byteLength(to)) + body;
    }

    let lastT = 0; // the sender's times only grow, so that a copy can be told from the original

    // The text with its seal. `kind` is the letter signed with it.
    async function seal(kind, text, fields = '') {
        lastT = Math.max(Date.now(), lastT + 1);
        const head = `${text}${SEP}vn1 i=${SESSION} t=${lastT}${fields}`;
        if (!identity) return head;
        const signed = `${head} k=${identity.pub}`;
        const sig = await subtle.sign(SIGN, identity.priv, encoder.encode(kind + signed));
        return `${signed} s=${b64u(sig)}`;
    }

    // Bytes a seal adds to a message (the time has 13 digits until the year 2286).
    const sealBytes = () =>
        byteLength(`${SEP}vn1 i=${SESSION} t=${'0'.repeat(13)}`) + (identity ? 3 + 87 + 3 + 86 : 0);

    const FIELD = {
        i: /^[\w-]{8,22}$/,
        t: /^\d{1,15}$/,
        k: /^[\w-]{87}$/,
        s: /^[\w-]{86}$/,
        q: /^[\w-]{1,22}$/,
        a: /^[\w-]{1,22}$/,
    };

    // Splits off the seal: { body, f, signed }, where f holds its fields (null without a
    // seal) and signed the text a signature covers. A seal with a malformed field is none.
    function unseal(raw) {
        const none = { body: raw, f: null, signed: '' };
        const at = raw.lastIndexOf(SEP);
        if (at < 0) return none;
        const parts = raw.slice(at + 1).split(' ');
        if (parts[0] !== 'vn1') return none;
        const f = {};
        for (const p of parts.slice(1)) {
            const eq = p.indexOf('=');
            const k = eq < 0 ? p : p.slice(0, eq);
            if (k === 'bye') f.bye = true;
            else if (FIELD[k] && !FIELD[k].test(p.slice(eq + 1))) return none;
            else if (FIELD[k]) f[k] = p.slice(eq + 1); // other fields: of later versions
        }
        if (!f.i || !f.t || (f.s && (!f.k || parts[parts.length - 1] !== `s=${f.s}`))) return none;
        return { body: raw.slice(0, at), f, signed: f.s ? raw.slice(0, -(f.s.length + 3)) : '' };
    }

    // A name as this page lets one be chosen; a signature with anything else is no name.
    const NAME_RE = '[^\\s:→\\p{Cc}\\p{Cf}][^:→\\p{Cc}\\p{Cf}]*?';
    const SIGNATURE = new RegExp(`^(${NAME_RE})(?:${ARROW}(${NAME_RE}))?: ([\\s\\S]*)$`, 'u');
    const ANNOUNCE = new RegExp(`^${ZWSP}\\$(${NAME_RE})?(?:${ARROW}(${NAME_RE}))?$`, 'u');
    const fits = (n) => !n || byteLength(n) <= NAME_MAX;

    // What a received text says and how it came:
    //   { kind: 'a', name, renamedFrom, u }               an announcement (name '' for the
    //                                                      roll call of a page without one)
    //   { kind: 'p' or 'm', from, to, text, private, u }  a message
    // `private` is true only when the text came by private delivery; `to` is what the
    // signature claims. u is what unseal() found.
    function parseIncoming(raw) {
        const u = unseal(raw);
        const a = ANNOUNCE.exec(u.body);
        if (a && fits(a[1]) && fits(a[2]) && (a[1] || (u.f && u.f.q && !a[2]))) {
            return a[2]
                ? { kind: 'a', name: a[2], renamedFrom: a[1], u }
                : { kind: 'a', name: a[1] || '', renamedFrom: '', u };
        }
        const isPrivate = raw[0] === '>' || raw[0] === '$';
        const body = u.body;
        const t = raw[0] === '>' ? body.slice(1) : body[0] === ZWSP ? body.slice(1) : body;
        const kind = raw[0] === '>' ? 'm' : 'p';
        const m = SIGNATURE.exec(t);
        if (m && fits(m[1]) && fits(m[2])) {
            return { kind, from: m[1], to: m[2] || '', text: m[3], private: isPrivate, u };
        }
        return { kind, from: '', to: '', text: u.f ? t : raw, private: isPrivate, u };
    }

    // 'ok', 'bad', 'none' (no signature) or 'unchecked' (this page cannot check).
    async function checkSignature(kind, u) {
        if (!u.f || !u.f.s) return 'none';
        if (!subtle) return 'unchecked';
        const key = await publicKey(u.f.k);
        if (!key) return 'bad';
        try {
            const data = encoder.encode(kind + u.signed);
            return (await subtle.verify(SIGN, key, unb64u(u.f.s), data)) ? 'ok' : 'bad';
        } catch {
            return 'bad';
        }
    }

    // What this page can say about the sender of a text under `name`, in arrival order:
    //   known     signed with the key seen before for the name
    //   first     signed, and the first key seen for the name: now remembered
    //   mine      signed with this browser's key (another tab, or my own echo)
    //   other     signed with another key than the one seen before
    //   unsigned  no signature, although a key was seen before for the name
    //   unverified no signature and no key known, or this page cannot check
    //   forged    a signature that does not hold, or a copy of a text seen already
    //   stale     a good signature dated far from now
    const lastTimes = new Map(); // key and session -> the latest time seen
    function judge(name, u, verdict) {
        if (verdict === 'bad') return 'forged';
        if (verdict === 'unchecked') return 'unverified';
        if (verdict === 'none') return trust.has(name) ? 'unsigned' : 'unverified';
        const id = u.f.k + u.f.i;
        const t = Number(u.f.t);
        if (t <= (lastTimes.get(id) || 0)) return 'forged';
        lastTimes.delete(id);
        lastTimes.set(id, t);
        if (lastTimes.size > 2000) lastTimes.delete(lastTimes.keys().next().value);
        if (Math.abs(t - Date.now()) > STALE_MS) return 'stale';
        if (identity && u.f.k === identity.pub) return 'mine';
        if (!name) return 'known';
        const bound = trust.get(name);
        if (!bound) {
            bind(name, u.f.k);
            return 'first';
        }
        return bound === u.f.k ? 'known' : 'other';
    }

    const doubtful = (t) => t === 'other' || t === 'unsigned';

    // ---- state ---------------------------------------------------------------------------

    let me = checkName(load(STORE_NAME)).error ? '' : load(STORE_NAME);
    let ws = null;
    let state = '';
    let attempt = 0;
    let retryAt = 0;
    let retryTimer = 0;
    let tickTimer = 0;
    let everOnline = false;
    let openedAt = 0; // when the current connection opened
    let rollCall = ''; // the nonce of this page's latest roll call
    let announced = ''; // the name the others were last told
    let unreadTitle = 0; // received while the page is hidden
    let unseenBelow = 0; // received while scrolled up
    let dropped = 0; // entries removed from the top of the list
    const confirmed = new Set(); // unheard names the user chose to write to anyway
    const pendingEcho = new Map(); // private texts to my own name: shown already
    // Everyone this page has heard of: name -> { last, colour, was, item, sessions, left }.
    const people = new Map();
    // The pages known to be here: session -> { name, key, last, doubt }.
    const sessions = new Map();
    const outbox = []; // messages written but not yet handed to the connection, in order

    const isOpen = () => !!ws && ws.readyState === WebSocket.OPEN;

    // Everything this page sends goes through one queue, so that texts leave in the order
    // they were written although signing them takes a moment.
    let outgoing = Promise.resolve();
    function later(task) {
        outgoing = outgoing.then(task).catch(rethrow);
    }

    function rethrow(e) {
        setTimeout(() => {
            throw e;
        });
    }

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
        if (navigator.onLine === false) {
            scheduleRetry(); // the online event tries again
            return;
        }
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
            openedAt = Date.now();
            // The server forgets the name with the connection: say it again each time. Then
            // a roll call: who is here now (and who left while this page was away).
            if (me) sock.send('$' + me);
            rollCall = b64u(crypto.getRandomValues(new Uint8Array(6)));
            announce(` q=${rollCall}`);
            setTimeout(census, CENSUS_MS, openedAt);
            if (everOnline)
                addNote('Reconnected. What was said while you were away did not reach you.');
            everOnline = true;
            setState('online');
            later(sendOutbox);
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

    // ---- announcements and presence ------------------------------------------------------

    // This page's announcement: an arrival, or a rename when the others last heard another
    // name from it (also one chosen while offline). Without a name only a roll call goes.
    function announce(fields = '') {
        later(async () => {
            if (!isOpen() || (!me && !fields.includes('q='))) return;
            const names = me && announced && announced !== me ? announced + ARROW + me : me;
            const text = await seal('a', `${ZWSP}$${names}`, fields);
            if (!isOpen()) return;
            ws.send(text);
            if (me) announced = me;
            prepareBye();
        });
    }

    // The goodbye is signed ahead, after every text sent, because a closing page has no time
    // left to sign: it goes at once, dated after everything this page sent.
    let goodbye = '';
    function prepareBye() {
        if (!me) {
            goodbye = '';
            return;
        }
        later(async () => {
            goodbye = await seal('a', `${ZWSP}$${me}`, ' bye');
        });
    }

    let answers = []; // times of the roll calls answered in the last minute
    function answerRollCall(asker, nonce) {
        const now = Date.now();
        answers = answers.filter((t) => now - t < 60000);
        if (!me || answers.length >= ANSWERS_PER_MINUTE) return;
        answers.push(now);
        later(async () => {
            if (!isOpen()) return;
            // Privately to whoever asked (the empty name reaches pages without a name): each
            // arrival costs one answer per page, not one per page for every page.
            const text = await seal('a', `${ZWSP}$${me}`, ` a=${nonce}`);
            if (isOpen()) ws.send(privateWire(asker, text));
            prepareBye();
        });
    }

    function heartbeat() {
        if (state === 'online' && me) announce();
        setTimeout(heartbeat, HEARTBEAT_MS * (0.9 + Math.random() * 0.1));
    }

    const isHere = (name) => !!people.get(name)?.sessions.size;

    function arrive(sid, name, key, doubt, now) {
        const s = sessions.get(sid);
        if (s && s.name !== name) depart(sid, '');
        if (!s && sessions.size >= PEOPLE_KEEP) {
            let oldest = null;
            for (const e of sessions) if (!oldest || e[1].last < oldest[1].last) oldest = e;
            depart(oldest[0], '');
        }
        sessions.set(sid, { name, key, last: now.getTime(), doubt });
        const p = person(name);
        p.sessions.add(sid);
        p.left = 0;
        heard(name, now);
    }

    // A page left: `how` is 'bye', 'quiet' or 'away' for the note, '' for none.
    function depart(sid, how) {
        const s = sessions.get(sid);
        if (!s) return;
        sessions.delete(sid);
        const p = people.get(s.name);
        if (!p) return;
        p.sessions.delete(sid);
        if (p.sessions.size) {
            renderPerson(s.name, p);
            return;
        }
        p.left = Date.now();
        placePerson(s.name, p);
        const name = s.name;
        if (how === 'bye') {
            // A reload says goodbye and comes back at once: only a real departure is noted.
            setTimeout(() => {
                if (people.get(name) === p && !p.sessions.size) addNote(words`${name} left.`);
            }, BACK_MS);
        } else if (how === 'quiet') {
            const note = words`${name} seems to have left`;
            note.append(`: no sign for over ${GONE_MS / 60000} minutes.`);
            addNote(note);
        } else if (how === 'away') {
            addNote(words`${name} left while you were away.`);
        }
    }

    // Pages that stopped announcing themselves have left.
    function sweep() {
        const before = Date.now() - GONE_MS;
        for (const [sid, s] of sessions) if (s.last < before) depart(sid, 'quiet');
    }

    // After (re)connecting: those that did not answer the roll call are not here any more.
    function census(since) {
        if (openedAt !== since || state !== 'online') return;
        for (const [sid, s] of sessions) if (s.last < since) depart(sid, 'away');
    }

    // A page is its session and its key: who copies a session's id without its key is
    // another page. A client without seals gets one per name.
    const sessionOf = (f, name) => (f.i ? `${f.i} ${f.k || ''}` : `~${name}`);

    function onAnnouncement(r, t, now) {
        const f = r.u.f || {};
        const sid = sessionOf(f, r.renamedFrom || r.name);
        if (t === 'forged' || t === 'stale' || t === 'mine') return;
        if (f.q && f.i !== SESSION) answerRollCall(r.name, f.q);
        if (!r.name) return; // the roll call of a page without a name
        const doubt = doubtful(t);
        if (f.bye) {
            if (!doubt) depart(sid, 'bye');
            return;
        }
        if (r.renamedFrom) {
            if (r.renamedFrom === me || r.name === me) {
                if (doubt) addNote(words`Someone else with another key is now called ${r.name}.`);
                return;
            }
            renamed(r.renamedFrom, r.name, now);
            arrive(sid, r.name, f.k || '', doubt, now);
            const note = words`${r.renamedFrom} is now ${r.name}`;
            if (doubt) note.append(words`, with another key than the ${r.name} seen before`);
            note.append('.');
            addNote(note);
            return;
        }
        if (r.name === me) {
            if (doubt && !sessions.has(sid))
                addNote(words`Someone else is here under your name ${me}, with another key.`);
            if (doubt) sessions.set(sid, { name: me, key: f.k || '', last: now.getTime(), doubt });
            return;
        }
        const known = sessions.has(sid);
        const wasHere = isHere(r.name);
        const p0 = people.get(r.name);
        arrive(sid, r.name, f.k || '', doubt, now);
        if (known || f.a) return; // still here, or an answer to my roll call
        if (doubt) {
            const note = words`Another “${r.name}” is here, with another key: `;
            note.append(words`not the ${r.name} seen before.`);
            addNote(note);
        } else if (!wasHere && !(p0 && p0.left && now - p0.left < BACK_MS)) {
            addNote(words`${r.name} joined.`);
        }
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
        if (!p && people.size >= PEOPLE_KEEP) forgetOldest();
        if (!p) {
            p = { last: 0, colour: -1, was: '', item: null, sessions: new Set(), left: 0 };
            p.colour = pickColour();
            people.set(name, p);
            const o = document.createElement('option');
            o.value = name;
            ui.names.append(o);
        }
        return p;
    }

    // The one heard from longest ago that is not here leaves the list.
    function forgetOldest() {
        let oldest = null;
        for (const [n, q] of people) {
            if (!q.sessions.size && (!oldest || q.last < oldest[1].last)) oldest = [n, q];
        }
        if (!oldest) return;
        oldest[1].item?.remove();
        people.delete(oldest[0]);
        ui.names.querySelector(`option[value="${CSS.escape(oldest[0])}"]`)?.remove();
    }

    function heard(name, now) {
        const p = person(name);
        p.last = now.getTime();
        placePerson(name, p);
        return p;
    }

    // The entry goes to the top of its list: here, or not known to be here.
    function placePerson(name, p) {
        renderPerson(name, p);
        (p.sessions.size ? ui.hereList : ui.goneList).prepend(p.item);
        let here = 0;
        for (const q of people.values()) if (q.sessions.size) here++;
        ui.peopleCount.textContent = String(here);
        ui.hereEmpty.hidden = here > 0;
        ui.goneHead.hidden = ui.goneList.childElementCount === 0;
    }

    // What this page knows of a name's key, for its entry.
    function keyMark(name, p) {
        let keys = 0;
        let doubt = null;
        for (const sid of p.sessions) {
            const s = sessions.get(sid);
            if (s.key) keys++;
            if (s.doubt) doubt = s;
        }
        if (doubt) {
            const text = doubt.key ? 'another key also uses this name' : 'also used without a key';
            return { text, key: doubt.key };
        }
        if (!subtle) return { text: '' };
        if (!trust.has(name) || (p.sessions.size && !keys)) return { text: 'unverified: no key' };
        return { text: '' };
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
            const accept = document.createElement('button');
            accept.type = 'button';
            accept.className = 'link accept';
            accept.textContent = 'Trust the new key';
            accept.addEventListener('click', () => {
                const nm = b.dataset.name;
                const q = people.get(nm);
                const m = keyMark(nm, q);
                if (!m.key) return;
                bind(nm, m.key);
                for (const sid of q.sessions) {
                    const s = sessions.get(sid);
                    s.doubt = s.key !== m.key;
                }
                addNote(words`From now on the new key is the one for ${nm}.`);
                renderPerson(nm, q);
                b.focus();
            });
            li.append(b, accept);
            p.item = li;
        }
        const b = p.item.firstElementChild;
        b.dataset.name = name;
        b.dataset.colour = p.colour;
        b.querySelector('.person-name').textContent = name;
        const formerly = b.querySelector('.person-was');
        formerly.textContent = '';
        if (p.was) formerly.append(words`was ${p.was}`);
        const m = keyMark(name, p);
        b.querySelector('.person-mark').textContent = m.text;
        const accept = b.nextElementSibling;
        accept.hidden = !m.key;
        accept.setAttribute('aria-label', `Trust the new key for ${name}`);
        const t = b.querySelector('.person-seen');
        const at = p.left || p.last;
        t.dateTime = new Date(at).toISOString();
        t.title = new Date(at).toLocaleString();
        t.textContent = p.sessions.size ? 'here' : p.left ? `left ${ago(at)}` : ago(at);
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
        for (const d of ui.list.querySelectorAll('.day time')) d.textContent = dayLabel(d.dateTime);
    }

    const wide = window.matchMedia('(min-width: 1100px)');

    function showPeople(open, focus = true) {
        ui.app.classList.toggle('people-open', open);
        ui.peopleToggle.setAttribute('aria-expanded', String(open));
        if (open && focus) (ui.people.querySelector('.person') || ui.peopleClose).focus();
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
            for (const sid of old.sessions) {
                sessions.get(sid).name = to;
                p.sessions.add(sid);
            }
            ui.names.querySelector(`option[value="${CSS.escape(from)}"]`)?.remove();
        }
        p.was = from;
        heard(to, now);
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

    const two = (n) => String(n).padStart(2, '0');
    const dayKey = (d) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;

    function dayLabel(key) {
        const today = new Date();
        if (key === dayKey(today)) return 'Today';
        today.setDate(today.getDate() - 1);
        if (key === dayKey(today)) return 'Yesterday';
        const [y, m, d] = key.split('-').map(Number);
        const date = new Date(y, m - 1, d);
        const opts = { weekday: 'long', day: 'numeric', month: 'long' };
        if (y !== new Date().getFullYear()) opts.year = 'numeric';
        return date.toLocaleDateString([], opts);
    }

    function daySeparator(key) {
        const li = document.createElement('li');
        li.className = 'day';
        const t = document.createElement('time');
        t.dateTime = key;
        t.textContent = dayLabel(key);
        li.append(t);
        return li;
    }

    function nearBottom() {
        const l = ui.log;
        return l.scrollHeight - l.scrollTop - l.clientHeight < 80;
    }

    // The first entry the reader sees, and where: it stays there while entries come and go.
    function anchor() {
        const items = ui.list.children;
        const top = ui.log.getBoundingClientRect().top;
        let lo = 0;
        let hi = items.length - 1;
        if (hi < 0) return null;
        while (lo < hi) {
            const mid = (lo + hi) >> 1;
            if (items[mid].getBoundingClientRect().bottom <= top) lo = mid + 1;
            else hi = mid;
        }
        return { el: items[lo], y: items[lo].getBoundingClientRect().top };
    }

    // Entries wait for the end of the current burst of events and go in together, so that a
    // flood of messages costs one layout, not one each.
    let pending = [];
    let held = []; // entries that came while the reader sits at the top of a full list
    let flushTimer = 0;
    let lastDay = '';
    let divider = null; // the line before the first message the reader has not seen
    let dividerArmed = false;

    function append(li, own) {
        const key = dayKey(new Date());
        li.dataset.day = key;
        if (key !== lastDay) {
            lastDay = key;
            pending.push({ li: daySeparator(key), own: false });
        }
        pending.push({ li, own });
        if (own) flush();
        else if (!flushTimer) flushTimer = setTimeout(flush, 0);
    }

    function flush() {
        clearTimeout(flushTimer);
        flushTimer = 0;
        if (!pending.length) return;
        const stick = nearBottom() && !held.length;
        const own = pending.some((p) => p.own);
        const arrived = pending.filter((p) => p.li.classList.contains('msg') && !p.own);
        if (arrived.length && (dividerArmed || document.hidden || !stick) && !own) {
            if (dividerArmed || !divider) {
                divider?.remove();
                divider = document.createElement('li');
                divider.className = 'divider';
                divider.textContent = 'New messages';
                pending.splice(pending.indexOf(arrived[0]), 0, { li: divider, own: false });
            }
            dividerArmed = false;
        }
        const entries = pending.map((p) => p.li);
        pending = [];
        if (stick || own) {
            ui.list.append(...held, ...entries);
            held = [];
            trim(LOG_KEEP, null);
            scrollToEnd();
            return;
        }
        // The reader is scrolled up: the entries in view stay where they are. Older ones go
        // first; when the reader sits at the top of a full list, new ones wait below it.
        const at = anchor();
        if (held.length) held.push(...entries);
        else ui.list.append(...entries);
        trim(LOG_HOLD, at);
        const moved = [];
        for (let over = ui.list.childElementCount - LOG_HOLD; over > 0; over--) {
            moved.push(ui.list.lastElementChild);
            ui.list.lastElementChild.remove();
        }
        held.unshift(...moved.reverse());
        if (held.length > LOG_KEEP) {
            dropped += held.length - LOG_KEEP;
            held.splice(0, held.length - LOG_KEEP);
            showTrimmed();
        }
        if (at) ui.log.scrollTop += at.el.getBoundingClientRect().top - at.y;
        if (arrived.length) {
            unseenBelow += arrived.length;
            ui.jump.textContent = plural(unseenBelow, 'new message', 'new messages');
            ui.jump.hidden = false;
        }
    }

    // Keeps at most `keep` messages and notes, removing the oldest but never one at or below
    // `at`; day separators and the unread line do not count.
    function trim(keep, at) {
        const marks = ui.list.querySelectorAll(':scope > .day, :scope > .divider').length;
        let over = ui.list.childElementCount - marks - keep;
        let removed = 0;
        while (over > 0 && ui.list.firstElementChild !== (at && at.el)) {
            const first = ui.list.firstElementChild;
            if (first === divider) divider = null;
            first.remove();
            if (first.classList.contains('msg') || first.classList.contains('note')) {
                removed++;
                over--;
            }
        }
        if (!removed) return;
        dropped += removed;
        // The day of the oldest entry kept stays named above it.
        const first = ui.list.firstElementChild;
        if (first && !first.classList.contains('day')) {
            ui.list.prepend(daySeparator(first.dataset.day));
        }
        showTrimmed();
    }

    function showTrimmed() {
        ui.trimmed.hidden = false;
        ui.trimmed.textContent =
            `${plural(dropped, 'older entry was', 'older entries were')} removed from ` +
            `view: this page keeps the latest ${LOG_KEEP}.`;
    }

    function scrollToEnd() {
        if (held.length) {
            ui.list.append(...held);
            held = [];
            trim(LOG_KEEP, null);
        }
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

    // What a message's sender tag says, by what judge() found.
    function trustTag(m) {
        if (m.own || !m.from) return null;
        if (m.from === me && m.trust !== 'mine') return ['warn', 'not you: same name'];
        switch (m.trust) {
            case 'other':
            case 'unsigned':
                return ['warn', words`not the ${m.from} seen before`];
            case 'forged':
                return ['warn', 'forged signature'];
            case 'stale':
                return ['warn', 'old signature'];
            case 'unverified':
                return ['info', 'unverified'];
            case 'mine':
                return ['info', 'your other tab'];
            default:
                return null;
        }
    }

    // m: { from, to, text, own, private, claimed, trust, pending }, where `claimed` marks a
    // text whose signature says private although it came to everyone.
    function addMessage(m) {
        const now = new Date();
        const li = document.createElement('li');
        li.className = 'msg';
        li.classList.toggle('own', !!m.own);
        li.classList.toggle('private', !!m.private);
        li.classList.toggle('anon', !m.from);
        // A name's colour and its entry in the list belong to the person seen before: a text
        // not believed to be theirs takes neither.
        const believed = !doubtful(m.trust) && m.trust !== 'forged' && m.trust !== 'stale';
        const p = !m.own && m.from && m.from !== me && believed ? heard(m.from, now) : null;
        if (p) li.dataset.colour = p.colour;

        const tag = trustTag(m);
        const key = [m.own, m.from, m.private, m.to, m.claimed, m.trust].join('|');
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
            who.tabIndex = -1; // the list of people does the same for keyboard users
            who.addEventListener('click', () => setTarget(m.from));
            meta.append(who);
        } else {
            meta.append(span('who none', 'No name'));
        }
        if (m.private) {
            const t = m.own ? words`private to ${m.to}` : 'private to you';
            meta.append(span('tag tag-private', t));
        }
        if (m.own && m.private && !people.has(m.to) && m.to !== me) {
            meta.append(span('tag tag-warn', 'may reach no one'));
        }
        if (tag) meta.append(span(`tag tag-${tag[0]}`, tag[1]));
        if (m.pending) meta.append(span('tag tag-info pending-tag', 'not sent yet'));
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
        } else if (m.private && !m.own && m.to && me && m.to !== me) {
            li.append(span('claim', words`Addressed to ${m.to}, but it came to you.`));
        }
        append(li, m.own);

        if (!m.own && document.hidden) {
            unreadTitle++;
            document.title = `(${unreadTitle}) Vornet chat`;
        }
        return li;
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

    // Received texts are checked in parallel and handled in the order they came.
    let incoming = Promise.resolve();
    function receive(raw) {
        const echo = pendingEcho.get(raw);
        if (echo) {
            if (echo > 1) pendingEcho.set(raw, echo - 1);
            else pendingEcho.delete(raw);
            return;
        }
        const r = parseIncoming(raw);
        const verdict = checkSignature(r.kind, r.u);
        incoming = incoming.then(async () => handle(r, await verdict)).catch(rethrow);
    }

    function handle(r, verdict) {
        const now = new Date();
        const t = judge(r.kind === 'a' ? r.name : r.from, r.u, verdict);
        if (r.kind === 'a') {
            onAnnouncement(r, t, now);
            return;
        }
        const f = r.u.f;
        // A message says its page is here, when it is believed.
        if (f && r.from && r.from !== me && !doubtful(t) && t !== 'forged' && t !== 'stale') {
            const sid = sessionOf(f, r.from);
            if (sessions.has(sid)) sessions.get(sid).last = now.getTime();
            else if (t !== 'mine') arrive(sid, r.from, f.k || '', false, now);
        }
        addMessage({
            from: r.from,
            to: r.to,
            text: r.text,
            own: false,
            private: r.private,
            claimed: !r.private && !!r.to,
            trust: t,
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

    // A private message shows as one everywhere the eye goes: the field, the hint, the
    // placeholder and the button.
    function updateComposer() {
        const t = target();
        ui.toClear.hidden = !t;
        ui.composer.classList.toggle('is-private', !!t);
        ui.text.placeholder = !me
            ? 'Choose a name to write'
            : t
              ? `Private to \u2068${t}\u2069` // isolated, as a <bdi> would be
              : 'Message everyone';
        ui.toHint.textContent = '';
        const everyone = 'Empty: everyone. A name: a private message.';
        ui.toHint.append(t ? words`Only ${t} gets it.` : everyone);
        ui.send.textContent = t ? 'Send privately' : 'Send';
        ui.send.setAttribute('aria-label', t ? `Send privately to ${t}` : 'Send to everyone');
        const kind = ui.note.dataset.kind;
        if (kind === 'unheard' && t !== ui.note.dataset.target) say('');
        if (kind === 'still' && t !== ui.note.dataset.target) say('');
        if (kind === 'error') say('');
        updateCounter();
    }

    function say(content, kind = '', forName = '') {
        ui.note.textContent = '';
        ui.note.append(content);
        ui.note.dataset.kind = kind;
        if (forName) ui.note.dataset.target = forName;
        else delete ui.note.dataset.target;
    }

    function wireBytes(to, text) {
        const head = to
            ? 36 + byteLength(`>${me || 'x'}${ARROW}${to}: `)
            : byteLength(guarded(`${me || 'x'}: `));
        return head + byteLength(text) + sealBytes();
    }

    // The counter near the limit, and a "too long" error that goes as soon as it fits.
    function updateCounter() {
        const text = ui.text.value;
        // Up to 3 bytes per UTF-16 unit: far below the limit nothing needs counting.
        let n = 0;
        if (text.length * 3 >= MESSAGE_MAX * COUNTER_FROM) n = wireBytes(target(), text);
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

    // Before the first private message to a name this page knows nothing of: the server
    // delivers to whoever holds the name right now and says nothing when nobody does.
    function warnUnheard(to) {
        say('', 'unheard', to);
        const p = document.createElement('p');
        p.append(
            words`Nobody called “${to}” is here or has been heard from since you opened this page,`,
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

    // Sent messages, for Up and Down in an empty message box.
    const sent = [];
    let recalled = -1; // the entry shown, or -1
    let draft = null; // what the box held before Up

    function recall(step) {
        if (recalled < 0) {
            if (step > 0 || !sent.length) return false;
            draft = { to: ui.to.value, text: ui.text.value };
            recalled = sent.length;
        }
        recalled += step;
        if (recalled < 0) recalled = 0;
        const h = recalled >= sent.length ? draft : sent[recalled];
        if (recalled >= sent.length) recalled = -1;
        ui.to.value = h.to;
        ui.text.value = h.text;
        updateComposer();
        autosize();
        ui.text.setSelectionRange(h.text.length, h.text.length);
        return true;
    }

    function send() {
        const text = ui.text.value;
        if (!text.trim()) return;
        if (!me) {
            openNameDialog();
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
                `Too long by ${plural(n - MESSAGE_MAX, 'byte', 'bytes')}: a message takes at ` +
                    `most ${number(MESSAGE_MAX)} bytes (most accented letters count 2, emoji 4).`,
                'long',
            );
            return;
        }
        if (to && to !== me && !people.has(to) && !confirmed.has(to)) {
            confirmed.add(to);
            warnUnheard(to);
            return;
        }
        const online = state === 'online';
        const li = addMessage({ from: me, to, text, own: true, private: !!to, pending: !online });
        outbox.push({ to, text, li });
        sent.push({ to, text });
        if (sent.length > HISTORY_KEEP) sent.shift();
        recalled = -1;
        divider?.remove();
        divider = null;
        if (!online) {
            addCancel(li);
            say('You are offline: your message goes as soon as the connection is back.', 'offline');
        } else if (to) {
            const still = words`Still private: your next message also goes only to ${to}.`;
            still.append(' Esc or × writes to everyone.');
            say(still, 'still', to);
        } else {
            say('');
        }
        ui.text.value = '';
        autosize();
        updateCounter();
        later(sendOutbox);
    }

    // A message written while offline says so under it, and can be taken back before it goes.
    function addCancel(li) {
        const line = span('status', 'Not sent yet: it goes when the connection is back. ');
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'link cancel';
        b.textContent = "Don't send";
        b.addEventListener('click', () => {
            const i = outbox.findIndex((m) => m.li === li);
            if (i < 0) return;
            const [m] = outbox.splice(i, 1);
            li.remove();
            if (!ui.text.value) {
                ui.to.value = m.to;
                ui.text.value = m.text;
                updateComposer();
                autosize();
            }
            ui.text.focus();
        });
        line.append(b);
        li.append(line);
    }

    // Hands the messages written to the connection, signed, in order; what was written
    // while offline goes once the connection is back.
    async function sendOutbox() {
        let late = 0;
        while (outbox.length && isOpen() && state === 'online') {
            const m = outbox[0];
            const sock = ws;
            const body = m.to
                ? await seal('m', `>${me}${ARROW}${m.to}: ${m.text}`)
                : await seal('p', guarded(`${me}: ${m.text}`));
            if (ws !== sock || !isOpen()) break; // the connection went: next time
            if (outbox[0] !== m) continue; // taken back meanwhile
            // The server also delivers it to me when the target is my own name.
            if (m.to === me) pendingEcho.set(body, (pendingEcho.get(body) || 0) + 1);
            sock.send(m.to ? privateWire(m.to, body) : body);
            outbox.shift();
            const tag = m.li.querySelector('.pending-tag');
            if (tag) {
                tag.remove();
                m.li.querySelector('.status')?.remove();
                late++;
            }
        }
        if (late) {
            prepareBye();
            addNote(`Sent ${plural(late, 'message', 'messages')} written while offline.`);
            if (ui.note.dataset.kind === 'offline') say('');
        } else if (!outbox.length) {
            prepareBye();
        }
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
        if (byteLength(v) > NAME_MAX) {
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
        if (identity) bind(me, identity.pub);
        showName();
        ui.dialog.close();
        ui.text.focus();
        updateComposer();
        if (me !== before && isOpen()) {
            ws.send('$' + me);
            announce();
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
        if (ev.isComposing) return;
        const plain = !ev.shiftKey && !ev.altKey && !ev.ctrlKey && !ev.metaKey;
        if (ev.key === 'Enter' && !ev.shiftKey) {
            ev.preventDefault();
            send();
        } else if (ev.key === 'Escape' && target()) {
            ev.preventDefault();
            setTarget('');
        } else if (ev.key === 'ArrowUp' && plain) {
            const shown = recalled >= 0 ? sent[recalled].text : '';
            if (ui.text.value === shown && recall(-1)) ev.preventDefault();
        } else if (ev.key === 'ArrowDown' && plain && recalled >= 0) {
            if (ui.text.value === sent[recalled].text && recall(1)) ev.preventDefault();
        }
    });
    ui.text.addEventListener('input', () => {
        recalled = -1;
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
        const was = atEnd;
        atEnd = nearBottom();
        if (atEnd) {
            if (held.length || ui.list.childElementCount > LOG_KEEP) scrollToEnd();
            unseenBelow = 0;
            ui.jump.hidden = true;
        } else if (was) {
            dividerArmed = true;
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
        if (document.hidden) {
            dividerArmed = true;
        } else {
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
    // Leaving: the others learn it at once, and nothing written is lost without a word.
    window.addEventListener('pagehide', () => {
        if (goodbye && isOpen()) ws.send(goodbye);
    });
    window.addEventListener('beforeunload', (ev) => {
        if (outbox.length) ev.preventDefault();
    });
    setInterval(refreshTimes, 30000);
    setInterval(sweep, 15000);
    setTimeout(heartbeat, HEARTBEAT_MS);

    if (!subtle) {
        ui.trustNote.hidden = false;
        ui.trustNote.textContent =
            'This page was not loaded over a secure connection (https, or this computer), so ' +
            'the browser gives it no keys: what you send goes unsigned, and nobody’s ' +
            'signature can be checked here. Every message shows as unverified.';
    }
    showName();
    updateComposer();
    setState('connecting');
    loadIdentity()
        .catch(() => null)
        .then((id) => {
            identity = id;
            if (identity && me && !trust.has(me)) bind(me, identity.pub);
            connect();
        });
    if (!me && !load(STORE_READER)) openNameDialog();
    else ui.text.focus();
})();

'use strict';
// Drives the chat page in headless Chromium against the real chat server: browser users
// on desktop and phone screens and one plain WebSocket client choose names, talk publicly
// and privately, forge what a plain client can forge, are checked with axe-core in light
// and dark, and live through a server restart on the same port.
//
// Needs: the chat binary in $VN_BUILD_DIR/app/chat, the page in $VN_SOURCE_DIR/web,
// Debian's chromium on PATH and tests/node_modules (scripts/setup.sh installs both).

const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');

const { freePort, loadChromium } = require('../support/browser');

const sourceDir = process.env.VN_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const buildDir = process.env.VN_BUILD_DIR || path.join(sourceDir, 'build');
const serverBin = path.join(buildDir, 'app', 'chat');

const WAIT_MS = 10000; // any single wait
const TEST_MS = 45000; // any single test
const TOTAL_MS = 180000; // the whole run

let server = null; // { proc, output, exited }
let browser = null;
let workDir = null;
let port = 0;
const peers = [];
let passed = 0;
let failed = 0;

// ---- plumbing -------------------------------------------------------------

function fatal(msg) {
    console.error(msg);
    cleanupSync();
    console.log(`${passed} passed, ${failed + 1} failed`);
    process.exit(1);
}

function cleanupSync() {
    for (const p of peers) {
        try {
            p.terminate();
        } catch {
            // already gone
        }
    }
    if (server && !server.exited) server.proc.kill('SIGKILL');
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
    workDir = null;
}

process.on('exit', () => {
    if (server && !server.exited) server.proc.kill('SIGKILL');
});
for (const sig of ['SIGINT', 'SIGTERM']) {
    process.on(sig, () => fatal(`interrupted by ${sig}`));
}
const watchdog = setTimeout(() => fatal(`the run took longer than ${TOTAL_MS} ms`), TOTAL_MS);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitUntil(what, fn, ms = WAIT_MS) {
    const end = Date.now() + ms;
    let last;
    for (;;) {
        try {
            if (await fn()) return;
        } catch (e) {
            last = e;
        }
        if (Date.now() > end) {
            throw new Error(`timed out waiting for ${what}${last ? ` (${last.message})` : ''}`);
        }
        await sleep(50);
    }
}

function withTimeout(promise, ms, what) {
    let t;
    const timeout = new Promise((_, reject) => {
        t = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(t));
}

function assert(cond, msg) {
    if (!cond) throw new Error(msg);
}

function canConnect(p) {
    return new Promise((resolve) => {
        const c = net.connect({ host: '127.0.0.1', port: p });
        const done = (ok) => {
            c.destroy();
            resolve(ok);
        };
        c.setTimeout(500, () => done(false));
        c.once('connect', () => done(true));
        c.once('error', () => done(false));
    });
}

// ---- the chat server -------------------------------------------------------

async function startServer() {
    const proc = spawn(serverBin, [], {
        cwd: workDir,
        env: { ...process.env, VN_CHAT_PORT: String(port) },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    const s = { proc, output: '', exited: false, code: null };
    const keep = (chunk) => {
        s.output = (s.output + chunk).slice(-8000);
    };
    proc.stdout.on('data', keep);
    proc.stderr.on('data', keep);
    proc.on('error', (e) => keep(`spawn error: ${e.message}\n`));
    proc.on('exit', (code, sig) => {
        s.exited = true;
        s.code = code === null ? sig : code;
    });
    server = s;
    await waitUntil(`the chat server to listen on port ${port}`, async () => {
        if (s.exited) throw new Error(`the server exited (${s.code}): ${s.output.trim()}`);
        return canConnect(port);
    });
}

async function stopServer() {
    const s = server;
    if (!s || s.exited) return;
    s.proc.kill('SIGTERM');
    try {
        await waitUntil('the chat server to exit after SIGTERM', () => s.exited, 5000);
    } catch (e) {
        s.proc.kill('SIGKILL');
        throw e;
    }
    return s.code;
}

// ---- the page ---------------------------------------------------------------

const pageErrors = [];
const consoleLines = []; // { who, type, text } of every console message

const DESKTOP = { viewport: { width: 1000, height: 700 } };
const PHONE = { viewport: { width: 390, height: 760 }, isMobile: true, hasTouch: true };

async function openUser(label, options = DESKTOP) {
    const context = await browser.newContext(options);
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    page.on('pageerror', (e) => pageErrors.push(`${label}: ${e.message}`));
    page.on('console', (m) => consoleLines.push({ who: label, type: m.type(), text: m.text() }));
    await page.goto(`http://127.0.0.1:${port}/`);
    return page;
}

// Chooses a name with the keyboard alone: type it, press Enter.
async function join(page, name) {
    const field = page.getByRole('textbox', { name: 'Your name' });
    await field.waitFor({ state: 'visible' });
    await field.fill(name);
    await field.press('Enter');
    await waitForState(page, 'online');
    const shown = await page.locator('#me-name').textContent();
    assert(shown === name, `the header shows "${shown}" instead of "${name}"`);
}

async function waitForState(page, state, ms = WAIT_MS) {
    await page.locator(`#conn[data-state="${state}"]`).waitFor({ timeout: ms });
}

// Sends a message with Enter. To a name the page has not heard from, the first Enter only
// warns: `unheard` presses it a second time once the warning shows.
async function say(page, text, to = '', { unheard = false } = {}) {
    await page.locator('#to').fill(to);
    await page.locator('#text').fill(text);
    await page.locator('#text').press('Enter');
    if (unheard) {
        await page.locator('#composer-note[data-kind="unheard"]').waitFor();
        await page.locator('#text').press('Enter');
    }
}

// The message list as data: one record per chat message.
function messages(page) {
    return page.evaluate(() =>
        Array.from(document.querySelectorAll('#list .msg')).map((li) => ({
            own: li.classList.contains('own'),
            private: li.classList.contains('private'),
            from: (li.querySelector('button.who') || {}).textContent || '',
            tags: Array.from(li.querySelectorAll('.tag'), (t) => t.textContent),
            claim: (li.querySelector('.claim') || {}).textContent || '',
            colour: li.dataset.colour,
            dir: li.querySelector('.body').dir,
            text: li.querySelector('.body').textContent,
        })),
    );
}

function notes(page) {
    return page.evaluate(() =>
        Array.from(document.querySelectorAll('#list .note'), (n) => n.textContent),
    );
}

// Waits until the named user's page shows a message with this exact text.
async function waitForText(who, text) {
    let found = null;
    await waitUntil(`${who} to show "${text}"`, async () => {
        found = (await messages(users[who])).find((x) => x.text === text) || null;
        return found;
    });
    return found;
}

async function waitForNote(who, text) {
    await waitUntil(`${who} to show the note "${text}"`, async () =>
        (await notes(users[who])).includes(text),
    );
}

// Answers of plain GET requests, for the headers.
function head(p) {
    return new Promise((resolve, reject) => {
        const req = http.get({ host: '127.0.0.1', port, path: p }, (res) => {
            res.resume();
            res.on('end', () => resolve(res));
        });
        req.setTimeout(WAIT_MS, () => req.destroy(new Error(`GET ${p} timed out`)));
        req.once('error', reject);
    });
}

// axe-core's findings that matter here: serious and critical ones.
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

async function axeFindings(page, label) {
    const out = [];
    for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
        const result = await page.evaluate(() =>
            window.axe.run(document, { resultTypes: ['violations'] }),
        );
        for (const v of result.violations) {
            if (v.impact !== 'serious' && v.impact !== 'critical') continue;
            const where = v.nodes
                .slice(0, 3)
                .map((n) => n.target.join(' '))
                .join(', ');
            out.push(`${label} (${colorScheme}): ${v.id} (${v.impact}) at ${where}`);
        }
    }
    await page.emulateMedia({ colorScheme: null });
    return out;
}

// ---- a plain WebSocket client -----------------------------------------------

async function openPeer(name) {
    const WebSocket = require('ws');
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
    peers.push(ws);
    const got = [];
    ws.on('message', (data) => got.push(data.toString('utf8')));
    await withTimeout(
        new Promise((resolve, reject) => {
            ws.once('open', resolve);
            ws.once('error', reject);
        }),
        WAIT_MS,
        'the WebSocket handshake',
    );
    ws.send('$' + name);
    return { ws, got };
}

// The server's private form: ">" and the name NUL-padded to 35 bytes, then the text.
function privateFrame(to, text) {
    return '>' + to + '\0'.repeat(35 - Buffer.byteLength(to)) + text;
}

// ---- the tests ----------------------------------------------------------------

const users = {};
let peer = null;
const show = (x) => JSON.stringify(x);

const tests = [
    [
        'users load the page and choose their names; the files must be revalidated',
        async () => {
            users.alice = await openUser('alice');
            await join(users.alice, 'alice');
            await waitUntil('the focus to be on the message box after joining', () =>
                users.alice.evaluate(() => document.activeElement.id === 'text'),
            );
            // The name is remembered: a reload goes straight back online with it.
            await users.alice.reload();
            await waitForState(users.alice, 'online');
            const shown = await users.alice.locator('#me-name').textContent();
            assert(shown === 'alice', `after a reload the header shows "${shown}"`);
            const asked = await users.alice.locator('#name-dialog').isVisible();
            assert(!asked, 'the name dialog is open again');

            users.bob = await openUser('bob');
            users.zoe = await openUser('zoe');
            await join(users.bob, 'bob');
            await join(users.zoe, 'Zoë ☕'); // 8 bytes in 5 characters
            await waitForNote('alice', 'bob joined.');
            await waitForNote('alice', 'Zoë ☕ joined.');
            peer = await openPeer('dave');

            for (const p of ['/', '/chat.js', '/style.css']) {
                const res = await head(p);
                const cc = res.headers['cache-control'];
                assert(
                    res.statusCode === 200 && cc === 'no-cache',
                    `GET ${p}: ${res.statusCode}, Cache-Control "${cc}"`,
                );
            }
        },
    ],
    [
        'a public message reaches the others and shows for its sender',
        async () => {
            await say(users.alice, 'hello from alice');
            // Alice chose her name before their pages were open: they did not see it.
            for (const u of ['bob', 'zoe']) {
                const m = await waitForText(u, 'hello from alice');
                assert(
                    m.from === 'alice' &&
                        !m.own &&
                        !m.private &&
                        show(m.tags) === show(['not seen joining']),
                    `${u} shows ${show(m)}`,
                );
            }
            await say(users.zoe, 'hi alice');
            const z = await waitForText('alice', 'hi alice');
            assert(z.from === 'Zoë ☕' && z.tags.length === 0, `alice shows ${show(z)}`);
            const own = (await messages(users.alice)).filter((x) => x.text === 'hello from alice');
            assert(own.length === 1 && own[0].own, `alice shows her message as ${show(own)}`);
            await waitUntil('the plain client to get the signed text', () =>
                peer.got.includes('alice: hello from alice'),
            );
        },
    ],
    [
        'a private message reaches only its target',
        async () => {
            await say(users.alice, 'for zoe only', 'Zoë ☕');
            const m = await waitForText('zoe', 'for zoe only');
            assert(
                m.from === 'alice' && m.private && m.tags.includes('private to you'),
                `zoe shows ${show(m)}`,
            );
            await say(users.bob, 'note to self', 'bob');
            // A later public message from the same sender is the barrier for bob.
            await say(users.alice, 'barrier one');
            await waitForText('bob', 'barrier one');
            const seen = await messages(users.bob);
            assert(
                !seen.some((x) => x.text === 'for zoe only'),
                'bob got a private message meant for someone else',
            );
            await waitForText('bob', 'note to self');
            await sleep(300); // the server's echo of it must not show a second time
            const self = (await messages(users.bob)).filter((x) => x.text === 'note to self');
            assert(self.length === 1, `bob shows his note to himself ${self.length} times`);
            assert(!peer.got.some((t) => t.includes('for zoe only')), "dave got zoe's message");
        },
    ],
    [
        'a private message to a name not heard from asks first and suggests names heard',
        async () => {
            // The plain client never signed anything: alice's page has not heard of "dave".
            await users.alice.locator('#to').fill('dave');
            await users.alice.locator('#text').fill('psst');
            await users.alice.locator('#text').press('Enter');
            const note = users.alice.locator('#composer-note[data-kind="unheard"]');
            await note.waitFor();
            const warning = await note.textContent();
            assert(
                /Nobody called “dave” has been heard from/.test(warning),
                `the warning says "${warning}"`,
            );
            const kept = await users.alice.locator('#text').inputValue();
            assert(kept === 'psst', `after the warning the message box holds "${kept}"`);
            await users.alice.locator('#text').press('Enter');
            await waitUntil('the plain client to get its private message', () =>
                peer.got.includes('>alice → dave: psst'),
            );
            const own = (await messages(users.alice)).find((x) => x.text === 'psst');
            assert(own && own.tags.includes('may reach no one'), `alice shows ${show(own)}`);
            assert(peer.got.filter((t) => t.endsWith('psst')).length === 1, 'psst went out twice');

            // A name that looks like one heard: the warning offers it.
            await users.alice.locator('#to').fill('Bob');
            await users.alice.locator('#text').fill('did you get it?');
            await users.alice.locator('#text').press('Enter');
            await note.waitFor();
            await users.alice
                .locator('#composer-note')
                .getByRole('button', { name: 'bob' })
                .click();
            const to = await users.alice.locator('#to').inputValue();
            assert(to === 'bob', `the suggestion set the target to "${to}"`);
            assert(!(await note.isVisible()), 'the warning stayed after choosing a name heard');
            await users.alice.locator('#text').press('Enter');
            const m = await waitForText('bob', 'did you get it?');
            assert(m.private && m.from === 'alice', `bob shows ${show(m)}`);
        },
    ],
    [
        'received texts are shown as text, leading "$" or ">" stay public, renames show as such',
        async () => {
            const html = '<b>bold</b><img src=x onerror="window.__hit=1">';
            await say(users.alice, html);
            const m = await waitForText('bob', html);
            assert(m.from === 'alice', `bob shows ${show(m)}`);
            const markup = await users.bob.evaluate(
                () => document.querySelectorAll('#list b, #list img').length,
            );
            assert(markup === 0, 'received markup became elements');
            assert(!(await users.bob.evaluate(() => window.__hit)), 'received markup ran a script');

            // A name that starts with "$" makes every signed text start with it. The rename
            // reads as one: a note, the list entry and the colour go with it.
            const before = (await messages(users.zoe)).find((x) => x.from === 'alice').colour;
            await users.alice.locator('#me').click();
            const title = await users.alice.locator('#name-title').textContent();
            const button = await users.alice.locator('#name-submit').textContent();
            assert(
                title === 'Change your name' && button === 'Rename',
                `the rename dialog says "${title}" / "${button}"`,
            );
            await join(users.alice, '$ally');
            await waitForNote('zoe', 'alice is now $ally.');
            await say(users.alice, '>not private');
            const g = await waitForText('zoe', '>not private');
            assert(g.from === '$ally' && !g.private && g.colour === before, `zoe shows ${show(g)}`);
            const entry = await users.zoe.locator('.person[data-name="$ally"]').textContent();
            assert(/was alice/.test(entry), `zoe's list shows "${entry}"`);
            assert(
                !(await users.zoe.locator('.person[data-name="alice"]').count()),
                'the old name is still listed',
            );
            await waitUntil(
                'the plain client to get the rename and the guarded text',
                () =>
                    peer.got.includes('\u200b$alice → $ally') &&
                    peer.got.includes('\u200b$ally: >not private'),
            );

            // Text from a client that does not sign shows whole, with no sender; its name
            // change before it is never shown.
            peer.ws.send('$dave2');
            peer.ws.send('plain text without a signature');
            const p = await waitForText('bob', 'plain text without a signature');
            assert(p.from === '' && !p.private, `bob shows ${show(p)}`);
            assert(
                !(await messages(users.bob)).some((x) => x.text.includes('dave2')),
                'a name change was shown as chat text',
            );
        },
    ],
    [
        'texts that claim more than the wire shows are marked for what they are',
        async () => {
            // A plain client signs as bob and says "private": everyone got it.
            peer.ws.send('bob → Zoë ☕: the password is swordfish');
            const z = await waitForText('zoe', 'the password is swordfish');
            assert(
                z.from === 'bob' &&
                    !z.private &&
                    !z.tags.includes('private to you') &&
                    z.claim === 'Says “private to you”, but it was sent to everyone.',
                `zoe shows ${show(z)}`,
            );
            const b = await waitForText('bob', 'the password is swordfish');
            assert(
                b.tags.includes('not you: same name') && /private to Zoë ☕/.test(b.claim),
                `bob shows ${show(b)}`,
            );
            const a = await waitForText('alice', 'the password is swordfish');
            assert(!a.private && /private to Zoë ☕/.test(a.claim), `alice shows ${show(a)}`);

            // A name nobody was seen taking is marked; one that was seen is not.
            peer.ws.send('Mallory: trust me');
            const t = await waitForText('zoe', 'trust me');
            assert(
                t.from === 'Mallory' && t.tags.includes('not seen joining'),
                `zoe shows ${show(t)}`,
            );
            const mark = await users.zoe
                .locator('.person[data-name="Mallory"] .person-mark')
                .textContent();
            assert(mark === 'not seen joining', `zoe's list marks Mallory with "${mark}"`);
            assert(!z.tags.includes('not seen joining'), 'bob, who joined, is marked');

            // What really came privately shows as private, whatever its signature says.
            peer.ws.send(privateFrame('Zoë ☕', '>Mallory → Zoë ☕: a real private one'));
            const r = await waitForText('zoe', 'a real private one');
            assert(
                r.private && r.from === 'Mallory' && r.tags.includes('private to you'),
                `zoe shows ${show(r)}`,
            );
        },
    ],
    [
        'long texts: counted in bytes as the server counts them, folded, with safe links',
        async () => {
            const bob = users.bob;
            const limit = 1 << 20;
            // 2-byte characters: a text of fewer characters than the limit has too many bytes.
            const room = limit - Buffer.byteLength(privateFrame('Zoë ☕', '>bob → Zoë ☕: '));
            const fitting = 'é'.repeat(Math.floor(room / 2)) + (room % 2 ? 'a' : '');
            // A paste: the value at once and one input event (filling it key by key is slow).
            const paste = (text) =>
                bob.locator('#text').evaluate((el, v) => {
                    el.value = v;
                    el.dispatchEvent(new Event('input', { bubbles: true }));
                }, text);
            await bob.locator('#to').fill('Zoë ☕');
            await paste(fitting + 'éééé');
            await bob.locator('#send').click();
            const note = await bob.locator('#composer-note').textContent();
            assert(note.startsWith('Too long by 8 bytes'), `the composer says "${note}"`);
            const counter = await bob.locator('#counter').textContent();
            assert(counter === '1,048,584 / 1,048,576 bytes', `the counter says "${counter}"`);
            // The error goes as soon as the text fits, before any sending.
            await paste(fitting);
            const after = await bob.locator('#composer-note').textContent();
            assert(after === '', `after shortening the composer still says "${after}"`);
            // Exactly at the limit the server takes it and relays the whole text.
            await bob.locator('#send').click();
            await waitUntil('the server to relay the longest message', () =>
                server.output.includes(`Zoë ☕ \t[${limit - 36}]`),
            );
            const folded = await waitForText('zoe', `${fitting.slice(0, 700)}…`);
            assert(folded.private, `zoe shows ${show({ ...folded, text: folded.text.length })}`);
            await waitForState(bob, 'online');

            // Long texts fold and unfold.
            const lines = Array.from({ length: 30 }, (_, i) => `line ${i + 1}`).join('\n');
            await say(users.zoe, lines);
            await waitForText('bob', `${lines.split('\n').slice(0, 12).join('\n')}…`);
            const more = bob.locator('#list .msg:last-child .more');
            await more.click();
            assert(
                (await more.getAttribute('aria-expanded')) === 'true' &&
                    (await more.textContent()) === 'Show less',
                'not unfolded',
            );
            await waitForText('bob', lines);

            // Links: http and https only, opened apart from the chat; never javascript:.
            await say(
                users.zoe,
                'see https://example.com/a_(b), javascript:alert(1) and www.example.org.',
            );
            await waitForText(
                'bob',
                'see https://example.com/a_(b), javascript:alert(1) and www.example.org.',
            );
            const links = await bob.evaluate(() =>
                Array.from(document.querySelectorAll('#list .msg:last-child a'), (a) => [
                    a.href,
                    a.target,
                    a.rel,
                ]),
            );
            assert(
                show(links) ===
                    show([
                        ['https://example.com/a_(b)', '_blank', 'noopener noreferrer nofollow ugc'],
                        ['https://www.example.org/', '_blank', 'noopener noreferrer nofollow ugc'],
                    ]),
                `the links are ${show(links)}`,
            );
            const bad = await bob.evaluate(
                () =>
                    document.querySelectorAll(
                        '#list a[href^="javascript:" i], #list a[href^="data:" i]',
                    ).length,
            );
            assert(bad === 0, 'a javascript: or data: link was made');

            // Right-to-left text: every text finds its own direction.
            await say(users.zoe, 'مرحبا!');
            const rtl = await waitForText('bob', 'مرحبا!');
            assert(rtl.dir === 'auto', `the text has dir="${rtl.dir}"`);
            // A right-to-left name inside the page's own sentences keeps the sentence in
            // order: the full stop of "سارة joined." ends up right of the name, not left.
            peer.ws.send('\u200b$سارة');
            await waitForNote('bob', 'سارة joined.');
            const order = await bob.evaluate(() => {
                const note = Array.from(document.querySelectorAll('#list .note')).find(
                    (n) => n.textContent === 'سارة joined.',
                );
                const at = (node, from, to) => {
                    const r = document.createRange();
                    r.setStart(node, from);
                    r.setEnd(node, to);
                    return r.getBoundingClientRect();
                };
                const walker = document.createTreeWalker(note, NodeFilter.SHOW_TEXT);
                const texts = [];
                while (walker.nextNode()) texts.push(walker.currentNode);
                const name = texts.find((t) => t.data.includes('سارة'));
                const end = texts[texts.length - 1];
                const n = name.data.indexOf('سارة');
                return {
                    name: at(name, n, n + 4).left,
                    stop: at(end, end.data.length - 1, end.data.length).left,
                };
            });
            assert(order.stop > order.name, `the note reads ${show(order)}`);
        },
    ],
    [
        'on a phone: the first visit may just read, one-row header, targets of 44 px',
        async () => {
            users.pat = await openUser('pat', PHONE);
            const pat = users.pat;
            await pat.locator('#name-dialog').waitFor({ state: 'visible' });
            await pat.keyboard.press('Escape');
            // Dismissed, the dialog hands the focus to the message box.
            await waitUntil('the focus to be on the message box after dismissing', () =>
                pat.evaluate(() => document.activeElement.id === 'text'),
            );
            await pat.reload();
            await waitForState(pat, 'online');
            assert(!(await pat.locator('#name-dialog').isVisible()), 'the dialog came back');
            const hint = await pat.locator('#text').getAttribute('placeholder');
            assert(hint === 'Choose a name to write', `the message box says "${hint}"`);

            // The name's limit in characters: 17 two-byte letters fit.
            await pat.locator('#me').click();
            await pat.locator('#name').fill('é'.repeat(20));
            const err = await pat.locator('#name-error').textContent();
            assert(err === '3 characters too long.', `the dialog says "${err}"`);
            await join(pat, 'Pat');
            await say(pat, 'hi from a phone');
            await waitForText('bob', 'hi from a phone');

            assert(await pat.locator('.me-label').isVisible(), '"You are" is hidden');
            const problems = await pat.evaluate(() => {
                const out = [];
                const bar = document.querySelector('.bar').getBoundingClientRect();
                if (bar.height > 70) out.push(`the header is ${bar.height} px high`);
                for (const el of document.querySelectorAll('button, input, textarea, a')) {
                    const r = el.getBoundingClientRect();
                    if (!r.width || el.closest('.body')) continue; // hidden, or a link in text
                    if (r.width < 44 || r.height < 44) {
                        out.push(
                            `${el.id || el.className || el.tagName} is ${r.width}x${r.height}`,
                        );
                    }
                }
                return out;
            });
            assert(problems.length === 0, problems.join('; '));
        },
    ],
    [
        'no serious or critical accessibility findings, in light and in dark',
        async () => {
            const found = [];
            found.push(...(await axeFindings(users.bob, 'desktop')));
            await users.pat.locator('#people-toggle').click();
            found.push(...(await axeFindings(users.pat, 'phone with the list open')));
            await users.pat.locator('#people-close').click();
            await users.pat.locator('#me').click();
            found.push(...(await axeFindings(users.pat, 'name dialog')));
            await users.pat.keyboard.press('Escape');
            assert(found.length === 0, found.join('\n  '));
        },
    ],
    [
        'new messages are counted, old ones leave with a notice, people heard from are listed',
        async () => {
            const bob = users.bob;
            const scroll = (to) =>
                bob.evaluate((end) => {
                    const log = document.getElementById('log');
                    log.scrollTop = end ? log.scrollHeight : 0;
                }, to === 'end');
            await scroll('end');
            await waitUntil(
                'the new-messages button to go',
                async () => !(await bob.locator('#jump').isVisible()),
            );
            await scroll('top');
            for (let i = 1; i <= 3; i++) peer.ws.send(`below ${i}`);
            await waitForText('bob', 'below 3');
            const jump = await bob.locator('#jump').textContent();
            assert(jump === '3 new messages', `the button says "${jump}"`);
            await bob.locator('#jump').click();
            assert(!(await bob.locator('#jump').isVisible()), 'the button stayed');

            // Just enough to go past the 500 entries kept.
            const flood =
                505 - (await bob.evaluate(() => document.querySelectorAll('#list > li').length));
            for (let i = 1; i <= flood; i++) peer.ws.send(`flood ${i}`);
            await waitForText('bob', `flood ${flood}`);
            const kept = await bob.evaluate(() => document.querySelectorAll('#list > li').length);
            assert(kept === 500, `the list keeps ${kept} entries`);
            const notice = await bob.locator('#trimmed').textContent();
            assert(
                /older entries were removed from view/.test(notice),
                `the notice says "${notice}"`,
            );
            // A warning under the message box makes the list shorter: it still shows its end.
            await say(bob, 'anyone?', 'nobody here');
            await bob.locator('#composer-note[data-kind="unheard"]').waitFor();
            await waitUntil('the list to show its end above the warning', () =>
                bob.evaluate(() => {
                    const log = document.getElementById('log');
                    return log.scrollHeight - log.scrollTop - log.clientHeight < 2;
                }),
            );
            await bob.locator('#text').fill('');

            // Everyone heard from, with a different colour each; choosing one starts a
            // private message.
            await peer.ws.send('Carol: hi all');
            await peer.ws.send('Eve: hello');
            await waitForText('bob', 'hello');
            const colours = await bob.evaluate(() =>
                Array.from(document.querySelectorAll('.person'), (b) => [
                    b.dataset.name,
                    getComputedStyle(b.querySelector('.person-name')).color,
                ]),
            );
            const distinct = new Set(colours.map((c) => c[1]));
            assert(
                colours.length >= 5 && distinct.size === colours.length,
                `the colours are ${show(colours)}`,
            );
            await bob.locator('#people-toggle').click();
            const list = bob.locator('#people');
            await list.waitFor({ state: 'visible' });
            const text = await bob.locator('#people-list').textContent();
            assert(/just now/.test(text) && !/online/i.test(text), `the list says "${text}"`);
            await bob.locator('.person[data-name="Zoë ☕"]').click();
            const to = await bob.locator('#to').inputValue();
            const focused = await bob.evaluate(() => document.activeElement.id);
            assert(
                to === 'Zoë ☕' && focused === 'text',
                `the click set "${to}", focus on "${focused}"`,
            );
            await bob.locator('#to').fill('');
        },
    ],
    [
        'the page shows the server going away and recovers when it is back',
        async () => {
            // Connection attempts, counted as the page shows them.
            for (const u of Object.keys(users)) {
                await users[u].evaluate(() => {
                    window.__attempts = 0;
                    new MutationObserver(() => {
                        if (document.getElementById('conn').dataset.state === 'connecting')
                            window.__attempts++;
                    }).observe(document.getElementById('conn'), { attributes: true });
                });
            }
            consoleLines.length = 0;
            const status = await stopServer();
            assert(status === 0, `the server exited with ${status} on SIGTERM`);
            for (const u of Object.keys(users)) {
                await waitForState(users[u], 'offline');
                const label = await users[u].locator('#conn-label').textContent();
                const detail = await users[u].locator('#conn-detail').textContent();
                assert(
                    label === 'Offline' && /^retrying in \d+ s$/.test(detail),
                    `${u} shows "${label}" / "${detail}"`,
                );
            }
            const bar = await users.pat.evaluate(
                () => document.querySelector('.bar').getBoundingClientRect().height,
            );
            assert(bar <= 70, `offline the phone's header is ${bar} px high`);
            // Sending while offline keeps the text and says why.
            await say(users.bob, 'kept for later');
            const kept = await users.bob.locator('#text').inputValue();
            assert(kept === 'kept for later', `the message box holds "${kept}"`);
            const note = await users.bob.locator('#composer-note').textContent();
            assert(/offline/i.test(note), `the composer says "${note}"`);

            await startServer();
            for (const u of Object.keys(users)) await waitForState(users[u], 'online', 20000);
            peer = await openPeer('dave');

            // Messages flow again, and the names were sent again on reconnecting.
            await users.bob.locator('#text').press('Enter');
            const a = await waitForText('zoe', 'kept for later');
            assert(a.from === 'bob', `zoe shows ${show(a)}`);
            await say(users.bob, 'welcome back', 'Zoë ☕');
            assert((await waitForText('zoe', 'welcome back')).private, 'not shown as private');
            await say(users.zoe, 'hi $ally', '$ally');
            assert((await waitForText('alice', 'hi $ally')).private, 'not shown as private');
            await say(users.bob, 'are you there?', 'dave', { unheard: true });
            await waitUntil('the plain client to get a private message again', () =>
                peer.got.includes('>bob → dave: are you there?'),
            );

            // The browser logs each failed attempt; the page adds nothing of its own.
            for (const u of Object.keys(users)) {
                const attempts = await users[u].evaluate(() => window.__attempts);
                const lines = consoleLines.filter((l) => l.who === u);
                const other = lines.filter(
                    (l) =>
                        !/^WebSocket connection to .* failed: .*ERR_CONNECTION_REFUSED/.test(
                            l.text,
                        ),
                );
                assert(other.length === 0, `${u} logged ${show(other)}`);
                assert(
                    lines.length <= attempts,
                    `${u} logged ${lines.length} lines in ${attempts} attempts`,
                );
            }
        },
    ],
];

async function main() {
    if (!fs.existsSync(serverBin)) fatal(`chat server binary not found: ${serverBin}`);
    const webDir = path.join(sourceDir, 'web');
    if (!fs.existsSync(path.join(webDir, 'index.html'))) fatal(`chat page not found: ${webDir}`);
    const { chromium, executablePath } = loadChromium(fatal);

    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vn-browser-'));
    fs.cpSync(webDir, path.join(workDir, 'web'), { recursive: true });
    port = await freePort();
    await startServer();
    browser = await chromium.launch({
        executablePath,
        headless: true,
        args: [
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
    });

    for (const [name, fn] of tests) {
        pageErrors.length = 0;
        const t0 = Date.now();
        try {
            await withTimeout(fn(), TEST_MS, 'the test');
            assert(pageErrors.length === 0, `script errors on the page: ${pageErrors.join('; ')}`);
            passed++;
            console.log(`ok - ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
        } catch (e) {
            failed++;
            console.log(`FAIL - ${name}: ${e.message}`);
            if (server) {
                const tail = server.output.trim().split('\n').slice(-10).join('\n  ');
                console.log(`  server output (last lines):\n  ${tail}`);
            }
        }
    }
}

main()
    .catch((e) => {
        failed++;
        console.log(`FAIL - setting up: ${e.message}`);
    })
    .finally(async () => {
        clearTimeout(watchdog);
        if (browser) {
            await withTimeout(browser.close(), 10000, 'closing the browser').catch(() => {});
        }
        try {
            await stopServer();
        } catch {
            // killed by cleanupSync below
        }
        cleanupSync();
        console.log(`${passed} passed, ${failed} failed`);
        process.exit(failed === 0 && passed === tests.length ? 0 : 1);
    });

'use strict';
// Drives the chat page in headless Chromium against the real chat server: three
// browser users and one plain WebSocket client choose names, talk publicly and
// privately, and live through a server restart on the same port.
//
// Needs: the chat binary in $VN_BUILD_DIR/app/chat, the page in $VN_SOURCE_DIR/web,
// Debian's chromium on PATH and tests/node_modules (scripts/setup.sh installs both).

const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const { loadChromium } = require('../support/browser');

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

function freePort() {
    return new Promise((resolve, reject) => {
        const s = net.createServer();
        s.once('error', reject);
        s.listen(0, '127.0.0.1', () => {
            const p = s.address().port;
            s.close(() => resolve(p));
        });
    });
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

async function openUser(label) {
    const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    page.on('pageerror', (e) => pageErrors.push(`${label}: ${e.message}`));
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

async function say(page, text, to = '') {
    await page.locator('#to').fill(to);
    await page.locator('#text').fill(text);
    await page.locator('#text').press('Enter');
}

// The message list as data: one record per chat message.
function messages(page) {
    return page.evaluate(() =>
        Array.from(document.querySelectorAll('#log .msg')).map((li) => ({
            own: li.classList.contains('own'),
            private: li.classList.contains('private'),
            from: (li.querySelector('.who') || {}).textContent || '',
            tag: (li.querySelector('.tag') || {}).textContent || '',
            text: li.querySelector('.body').textContent,
        })),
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

// ---- the tests ----------------------------------------------------------------

const users = {};
let peer = null;
const show = (x) => JSON.stringify(x);

const tests = [
    [
        'three users load the page and choose their names',
        async () => {
            users.alice = await openUser('alice');
            users.bob = await openUser('bob');
            users.zoe = await openUser('zoe');
            await join(users.alice, 'alice');
            await join(users.bob, 'bob');
            await join(users.zoe, 'Zoë ☕'); // 8 bytes in 5 characters
            const focused = await users.alice.evaluate(() => document.activeElement.id);
            assert(focused === 'text', `after joining the focus is on "${focused}"`);
            // The name is remembered: a reload goes straight back online with it.
            await users.alice.reload();
            await waitForState(users.alice, 'online');
            const shown = await users.alice.locator('#me-name').textContent();
            assert(shown === 'alice', `after a reload the header shows "${shown}"`);
            const asked = await users.alice.locator('#name-dialog').isVisible();
            assert(!asked, 'the name dialog is open again');
            peer = await openPeer('dave');
        },
    ],
    [
        'a public message reaches the others and shows for its sender',
        async () => {
            await say(users.alice, 'hello from alice');
            for (const u of ['bob', 'zoe']) {
                const m = await waitForText(u, 'hello from alice');
                assert(m.from === 'alice' && !m.own && !m.private, `${u} shows ${show(m)}`);
            }
            const own = (await messages(users.alice)).filter((x) => x.text === 'hello from alice');
            assert(own.length === 1 && own[0].own, `alice shows her message as ${show(own)}`);
            await waitUntil('the plain client to get the signed text', () =>
                peer.got.includes('alice: hello from alice'));
        },
    ],
    [
        'a private message reaches only its target',
        async () => {
            await say(users.alice, 'for zoe only', 'Zoë ☕');
            const m = await waitForText('zoe', 'for zoe only');
            assert(m.from === 'alice' && m.private && m.tag === 'private to you',
                `zoe shows ${show(m)}`);
            await say(users.alice, 'psst', 'dave');
            await say(users.bob, 'note to self', 'bob');
            // A later public message from the same sender is the barrier for bob.
            await say(users.alice, 'barrier one');
            await waitForText('bob', 'barrier one');
            const seen = await messages(users.bob);
            assert(!seen.some((x) => x.text === 'for zoe only' || x.text === 'psst'),
                'bob got a private message meant for someone else');
            await waitForText('bob', 'note to self');
            await sleep(300); // the server's echo of it must not show a second time
            const notes = (await messages(users.bob)).filter((x) => x.text === 'note to self');
            assert(notes.length === 1, `bob shows his note to himself ${notes.length} times`);
            await waitUntil('the plain client to get its private message', () =>
                peer.got.includes('alice → dave: psst'));
            assert(!peer.got.some((t) => t.includes('for zoe only')), 'dave got zoe\'s message');
        },
    ],
    [
        'received texts are shown as text and leading "$" or ">" stay public',
        async () => {
            const html = '<b>bold</b><img src=x onerror="window.__hit=1">';
            await say(users.alice, html);
            const m = await waitForText('bob', html);
            assert(m.from === 'alice', `bob shows ${show(m)}`);
            const markup = await users.bob.evaluate(
                () => document.querySelectorAll('#log b, #log img').length);
            assert(markup === 0, 'received markup became elements');
            assert(!(await users.bob.evaluate(() => window.__hit)), 'received markup ran a script');

            // A name that starts with "$" makes every signed text start with it.
            await users.alice.locator('#me').click();
            await join(users.alice, '$ally');
            await say(users.alice, '>not private');
            const g = await waitForText('zoe', '>not private');
            assert(g.from === '$ally' && !g.private, `zoe shows ${show(g)}`);
            await waitUntil('the plain client to get the guarded text', () =>
                peer.got.includes('\u200b$ally: >not private'));

            // Text from a client that does not sign shows whole, with no sender; its
            // name change before it is never shown.
            peer.ws.send('$dave2');
            peer.ws.send('plain text without a signature');
            const p = await waitForText('bob', 'plain text without a signature');
            assert(p.from === '' && !p.private, `bob shows ${show(p)}`);
            assert(!(await messages(users.bob)).some((x) => x.text.includes('dave2')),
                'a name change was shown as chat text');
        },
    ],
    [
        'the page shows the server going away and recovers when it is back',
        async () => {
            const status = await stopServer();
            assert(status === 0, `the server exited with ${status} on SIGTERM`);
            for (const u of Object.keys(users)) {
                await waitForState(users[u], 'offline');
                const label = await users[u].locator('#conn-label').textContent();
                const detail = await users[u].locator('#conn-detail').textContent();
                assert(label === 'Offline' && /^retrying in \d+ s$/.test(detail),
                    `${u} shows "${label}" / "${detail}"`);
            }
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
            await say(users.bob, 'are you there?', 'dave');
            await waitUntil('the plain client to get a private message again', () =>
                peer.got.includes('bob → dave: are you there?'));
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
        try {
            await withTimeout(fn(), TEST_MS, 'the test');
            assert(pageErrors.length === 0, `script errors on the page: ${pageErrors.join('; ')}`);
            passed++;
            console.log(`ok - ${name}`);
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

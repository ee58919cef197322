'use strict';
// What the chat page tests share: the real chat server in a temporary folder with a copy of
// web/, headless Chromium with one context per user, the page read back as data, plain
// WebSocket clients, axe-core, and a runner that bounds every test and the whole run.
//
// Needs: the chat binary in $VN_BUILD_DIR/app/chat, the page in $VN_SOURCE_DIR/web,
// Debian's chromium on PATH and tests/node_modules (scripts/setup.sh installs them).

const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');

const { freePort, loadChromium } = require('./browser');

const sourceDir = process.env.VN_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const buildDir = process.env.VN_BUILD_DIR || path.join(sourceDir, 'build');
const serverBin = path.join(buildDir, 'app', 'chat');

const WAIT_MS = 10000; // any single wait

const h = {
    sourceDir,
    buildDir,
    port: 0,
    server: null, // { proc, output, exited, code }
    browser: null,
    workDir: null,
    users: {},
    pageErrors: [],
    consoleLines: [], // { who, type, text } of every console message
    children: [], // other processes a test started: killed at the end
    peers: [],
    passed: 0,
    failed: 0,
};

h.DESKTOP = { viewport: { width: 1000, height: 700 } };
h.PHONE = { viewport: { width: 390, height: 760 }, isMobile: true, hasTouch: true };

function cleanupSync() {
    for (const p of h.peers) {
        try {
            p.terminate();
        } catch {
            // already gone
        }
    }
    for (const c of h.children) if (c.exitCode === null) c.kill('SIGKILL');
    if (h.server && !h.server.exited) h.server.proc.kill('SIGKILL');
    if (h.workDir) fs.rmSync(h.workDir, { recursive: true, force: true });
    h.workDir = null;
}

h.fatal = (msg) => {
    console.error(msg);
    cleanupSync();
    console.log(`${h.passed} passed, ${h.failed + 1} failed`);
    process.exit(1);
};

process.on('exit', () => {
    for (const c of h.children) if (c.exitCode === null) c.kill('SIGKILL');
    if (h.server && !h.server.exited) h.server.proc.kill('SIGKILL');
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => h.fatal(`interrupted by ${sig}`));

h.sleep = (ms) => new Promise((r) => setTimeout(r, ms));
h.show = (x) => JSON.stringify(x);

h.waitUntil = async (what, fn, ms = WAIT_MS) => {
    const end = Date.now() + ms;
    let last;
    for (;;) {
        try {
            const v = await fn();
            if (v) return v;
        } catch (e) {
            last = e;
        }
        if (Date.now() > end) {
            throw new Error(`timed out waiting for ${what}${last ? ` (${last.message})` : ''}`);
        }
        await h.sleep(50);
    }
};

h.withTimeout = (promise, ms, what) => {
    let t;
    const timeout = new Promise((_, reject) => {
        t = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(t));
};

h.assert = (cond, msg) => {
    if (!cond) throw new Error(msg);
};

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

h.startServer = async () => {
    const proc = spawn(serverBin, [], {
        cwd: h.workDir,
        env: { ...process.env, VN_CHAT_PORT: String(h.port) },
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
    h.server = s;
    await h.waitUntil(`the chat server to listen on port ${h.port}`, async () => {
        if (s.exited) throw new Error(`the server exited (${s.code}): ${s.output.trim()}`);
        return canConnect(h.port);
    });
};

h.stopServer = async () => {
    const s = h.server;
    if (!s || s.exited) return undefined;
    s.proc.kill('SIGTERM');
    try {
        await h.waitUntil('the chat server to exit after SIGTERM', () => s.exited, 5000);
    } catch (e) {
        s.proc.kill('SIGKILL');
        throw e;
    }
    return s.code;
};

// ---- the page ---------------------------------------------------------------

// A user is a browser context of its own (its own storage, so its own key). `clock` installs
// a clock the test can move forward; `host` loads the page under another host name.
h.openUser = async (label, options = h.DESKTOP, { clock = null, host = '127.0.0.1' } = {}) => {
    const context = await h.browser.newContext(options);
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    page.on('pageerror', (e) => h.pageErrors.push(`${label}: ${e.message}`));
    page.on('console', (m) => h.consoleLines.push({ who: label, type: m.type(), text: m.text() }));
    if (clock) await page.clock.install(clock === true ? {} : { time: clock });
    await page.goto(`http://${host}:${h.port}/`);
    h.users[label] = page;
    return page;
};

h.waitForState = async (page, state, ms = WAIT_MS) => {
    await page.locator(`#conn[data-state="${state}"]`).waitFor({ timeout: ms });
};

// Chooses a name with the keyboard alone: type it, press Enter.
h.join = async (page, name) => {
    const field = page.getByRole('textbox', { name: 'Your name' });
    await field.waitFor({ state: 'visible' });
    await field.fill(name);
    await field.press('Enter');
    await h.waitForState(page, 'online');
    const shown = await page.locator('#me-name').textContent();
    h.assert(shown === name, `the header shows "${shown}" instead of "${name}"`);
};

// Sends a message with Enter. To a name the page knows nothing of, the first Enter only
// warns: `unheard` presses it a second time once the warning shows.
h.say = async (page, text, to = '', { unheard = false } = {}) => {
    await page.locator('#to').fill(to);
    await page.locator('#text').fill(text);
    await page.locator('#text').press('Enter');
    if (unheard) {
        await page.locator('#composer-note[data-kind="unheard"]').waitFor();
        await page.locator('#text').press('Enter');
    }
};

// The message list as data: one record per chat message.
h.messages = (page) =>
    page.evaluate(() =>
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

h.notes = (page) =>
    page.evaluate(() => Array.from(document.querySelectorAll('#list .note'), (n) => n.textContent));

// The people list as data: { name: { here, mark, seen } }.
h.people = (page) =>
    page.evaluate(() => {
        const out = {};
        for (const [list, here] of [
            ['here-list', true],
            ['gone-list', false],
        ]) {
            for (const b of document.querySelectorAll(`#${list} .person`)) {
                out[b.dataset.name] = {
                    here,
                    mark: b.querySelector('.person-mark').textContent,
                    seen: b.querySelector('.person-seen').textContent,
                    accept: !b.nextElementSibling.hidden,
                };
            }
        }
        out[''] = Number(document.getElementById('people-count').textContent);
        return out;
    });

// Waits until the named user's page shows a message with this exact text.
h.waitForText = async (who, text) =>
    h.waitUntil(`${who} to show "${text.slice(0, 80)}"`, async () =>
        (await h.messages(h.users[who])).find((x) => x.text === text),
    );

h.waitForNote = async (who, text) => {
    await h.waitUntil(`${who} to show the note "${text}"`, async () =>
        (await h.notes(h.users[who])).includes(text),
    );
};

// Answers of plain GET requests, for the headers.
h.head = (p) =>
    new Promise((resolve, reject) => {
        const req = http.get({ host: '127.0.0.1', port: h.port, path: p }, (res) => {
            res.resume();
            res.on('end', () => resolve(res));
        });
        req.setTimeout(WAIT_MS, () => req.destroy(new Error(`GET ${p} timed out`)));
        req.once('error', reject);
    });

// Every finding of axe-core at its default rules, in light and in dark.
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

h.axeFindings = async (page, label) => {
    const out = [];
    for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
        const result = await page.evaluate(() =>
            window.axe.run(document, { resultTypes: ['violations'] }),
        );
        for (const v of result.violations) {
            const where = v.nodes
                .slice(0, 3)
                .map((n) => n.target.join(' '))
                .join(', ');
            out.push(`${label} (${colorScheme}): ${v.id} (${v.impact}) at ${where}`);
        }
    }
    await page.emulateMedia({ colorScheme: null });
    return out;
};

// ---- plain WebSocket clients -------------------------------------------------

h.openPeer = async (name) => {
    const WebSocket = require('ws');
    const ws = new WebSocket(`ws://127.0.0.1:${h.port}/ws`);
    h.peers.push(ws);
    const got = [];
    ws.on('message', (data) => got.push(data.toString('utf8')));
    await h.withTimeout(
        new Promise((resolve, reject) => {
            ws.once('open', resolve);
            ws.once('error', reject);
        }),
        WAIT_MS,
        'the WebSocket handshake',
    );
    if (name) ws.send('$' + name);
    return { ws, got };
};

// The server's private form: ">" and the name NUL-padded to 35 bytes, then the text.
h.privateFrame = (to, text) => '>' + to + '\0'.repeat(35 - Buffer.byteLength(to)) + text;

// A received text without its seal (what follows U+2063).
h.unsealed = (text) => {
    const at = text.lastIndexOf('\u2063');
    return at < 0 ? text : text.slice(0, at);
};

// ---- the run ------------------------------------------------------------------

// Starts the server and the browser, runs the tests in order (each bounded by testMs, the
// whole by totalMs) and exits with the result.
h.run = async (tests, { testMs = 45000, totalMs = 180000, browserArgs = [] } = {}) => {
    const watchdog = setTimeout(() => h.fatal(`the run took longer than ${totalMs} ms`), totalMs);
    try {
        if (!fs.existsSync(serverBin)) h.fatal(`chat server binary not found: ${serverBin}`);
        const webDir = path.join(sourceDir, 'web');
        if (!fs.existsSync(path.join(webDir, 'index.html'))) {
            h.fatal(`chat page not found: ${webDir}`);
        }
        const { chromium, executablePath } = loadChromium(h.fatal);
        h.workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vn-browser-'));
        fs.cpSync(webDir, path.join(h.workDir, 'web'), { recursive: true });
        h.port = await freePort();
        await h.startServer();
        h.browser = await chromium.launch({
            executablePath,
            headless: true,
            args: [
                '--disable-gpu',
                '--disable-quic',
                '--no-first-run',
                '--disable-background-networking',
                '--disable-component-update',
                '--disable-sync',
                ...browserArgs,
            ],
        });
        for (const [name, fn] of tests) {
            h.pageErrors.length = 0;
            const t0 = Date.now();
            try {
                await h.withTimeout(fn(), testMs, 'the test');
                h.assert(
                    h.pageErrors.length === 0,
                    `script errors on the page: ${h.pageErrors.join('; ')}`,
                );
                h.passed++;
                console.log(`ok - ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
            } catch (e) {
                h.failed++;
                console.log(`FAIL - ${name}: ${e.message}`);
                if (h.server) {
                    const tail = h.server.output.trim().split('\n').slice(-10).join('\n  ');
                    console.log(`  server output (last lines):\n  ${tail}`);
                }
            }
        }
    } catch (e) {
        h.failed++;
        console.log(`FAIL - setting up: ${e.message}`);
    }
    clearTimeout(watchdog);
    if (h.browser) {
        await h.withTimeout(h.browser.close(), 10000, 'closing the browser').catch(() => {});
    }
    try {
        await h.stopServer();
    } catch {
        // killed by cleanupSync below
    }
    cleanupSync();
    console.log(`${h.passed} passed, ${h.failed} failed`);
    process.exit(h.failed === 0 && h.passed === tests.length ? 0 : 1);
};

module.exports = h;

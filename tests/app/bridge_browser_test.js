'use strict';
// Two browser users in headless Chromium, each on the chat page of a different chat server,
// the two servers bridged through a mosquitto started here on loopback: they see each other
// join, talk publicly and privately, and a user on a server without the bridge sees none of
// it.
//
// Needs: the chat binary in $VN_BUILD_DIR/app/chat, the page in $VN_SOURCE_DIR/web,
// Debian's chromium and mosquitto on PATH and tests/node_modules (scripts/setup.sh).

const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const { freePort, loadChromium } = require('../support/browser');

const sourceDir = process.env.VN_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const buildDir = process.env.VN_BUILD_DIR || path.join(sourceDir, 'build');
const serverBin = path.join(buildDir, 'app', 'chat');

const WAIT_MS = 10000; // any single wait
const TOTAL_MS = 90000; // the whole run

const children = [];
let browser = null;
let workDir = null;

function cleanupSync() {
    for (const c of children) if (!c.exited) c.proc.kill('SIGKILL');
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
    workDir = null;
}

function fatal(msg) {
    console.error(msg);
    cleanupSync();
    process.exit(1);
}

process.on('exit', () => {
    for (const c of children) if (!c.exited) c.proc.kill('SIGKILL');
});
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

function assert(cond, msg) {
    if (!cond) throw new Error(msg);
}

function canConnect(port) {
    return new Promise((resolve) => {
        const c = net.connect({ host: '127.0.0.1', port });
        const done = (ok) => {
            c.destroy();
            resolve(ok);
        };
        c.once('connect', () => done(true));
        c.once('error', () => done(false));
    });
}

// Runs a child, keeping the end of its output, until ready(output) holds.
async function start(what, cmd, args, env, ready) {
    const proc = spawn(cmd, args, {
        cwd: workDir,
        env: { ...process.env, ...env },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    const c = { proc, output: '', exited: false };
    const keep = (chunk) => {
        c.output = (c.output + chunk).slice(-8000);
    };
    proc.stdout.on('data', keep);
    proc.stderr.on('data', keep);
    proc.on('exit', () => {
        c.exited = true;
    });
    children.push(c);
    await waitUntil(`${what} to be ready`, () => {
        if (c.exited) throw new Error(`${what} exited: ${c.output.trim()}`);
        return ready(c.output);
    });
    return c;
}

// A chat server on a free port, bridged to the broker when one is given.
async function startChat(brokerPort) {
    const port = await freePort();
    const env = { VN_CHAT_PORT: `127.0.0.1:${port}`, VN_CHAT_BRIDGE: '', VN_CHAT_BRIDGE_ID: '' };
    if (brokerPort) env.VN_CHAT_BRIDGE = `mqtt://127.0.0.1:${brokerPort}`;
    const shows = brokerPort ? /Chat bridge: connected to/ : /Started on port/;
    const ready = (output) => shows.test(output);
    await start(`the chat server on port ${port}`, serverBin, [], env, ready);
    return port;
}

async function openUser(port, name) {
    const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`http://127.0.0.1:${port}/`);
    const field = page.getByRole('textbox', { name: 'Your name' });
    await field.fill(name);
    await field.press('Enter');
    await page.locator('#conn[data-state="online"]').waitFor();
    return { page, errors };
}

function texts(user) {
    return user.page.evaluate(() =>
        Array.from(document.querySelectorAll('#list .msg'), (li) => ({
            private: li.classList.contains('private'),
            text: li.querySelector('.body').textContent,
        })),
    );
}

function notes(user) {
    return user.page.evaluate(() =>
        Array.from(document.querySelectorAll('#list .note'), (n) => n.textContent),
    );
}

async function say(user, text, to = '') {
    await user.page.locator('#to').fill(to);
    await user.page.locator('#text').fill(text);
    await user.page.locator('#text').press('Enter');
}

async function main() {
    if (!fs.existsSync(serverBin)) fatal(`chat server binary not found: ${serverBin}`);
    const { chromium, executablePath } = loadChromium(fatal);
    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vn-bridge-browser-'));
    fs.cpSync(path.join(sourceDir, 'web'), path.join(workDir, 'web'), { recursive: true });

    const brokerPort = await freePort();
    const conf = path.join(workDir, 'mosquitto.conf');
    fs.writeFileSync(
        conf,
        `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\npersistence false\n` +
            'log_dest none\nset_tcp_nodelay true\n',
    );
    await start('mosquitto', 'mosquitto', ['-c', conf], {}, () => canConnect(brokerPort));
    const one = await startChat(brokerPort);
    const two = await startChat(brokerPort);
    const alone = await startChat(0);

    browser = await chromium.launch({
        executablePath,
        headless: true,
        args: ['--disable-gpu', '--no-first-run', '--disable-background-networking'],
    });
    const alice = await openUser(one, 'alice');
    const bob = await openUser(two, 'bob');
    const carol = await openUser(alone, 'carol');

    // Each sees the other arrive, across the broker.
    await waitUntil('alice to see bob join', async () => (await notes(alice)).includes('bob joined.'));

    await say(alice, 'hello from the first server');
    await waitUntil('bob to get the public message', async () =>
        (await texts(bob)).some((m) => m.text === 'hello from the first server' && !m.private),
    );
    await say(bob, 'just for you, alice', 'alice');
    await waitUntil('alice to get the private message', async () =>
        (await texts(alice)).some((m) => m.text === 'just for you, alice' && m.private),
    );
    // The public message reached bob once, and the private one only alice.
    const bobs = (await texts(bob)).filter((m) => m.text === 'hello from the first server');
    assert(bobs.length === 1, `bob shows the public message ${bobs.length} times`);
    await sleep(500);
    const carols = await texts(carol);
    assert(carols.length === 0, `a user of an unbridged server got ${JSON.stringify(carols)}`);
    for (const u of [alice, bob, carol]) {
        assert(u.errors.length === 0, `script errors on a page: ${u.errors.join('; ')}`);
    }
}

let ok = false;
main()
    .then(() => {
        ok = true;
        console.log('ok - two pages on two bridged servers talk publicly and privately');
    })
    .catch((e) => {
        console.log(`FAIL - ${e.message}`);
        for (const c of children) {
            const tail = c.output.trim().split('\n').slice(-6).join('\n  ');
            console.log(`  output (last lines):\n  ${tail}`);
        }
    })
    .finally(async () => {
        clearTimeout(watchdog);
        if (browser) await browser.close().catch(() => {});
        cleanupSync();
        process.exit(ok ? 0 : 1);
    });

'use strict';
// Makes the README's screenshots of the chat page: a short conversation between three
// browser users, a bot without a key and a client that writes as Bob with another key, seen
// by Alice on a desktop screen, by Bob on a phone (writing privately) and by Carol on a
// desktop screen in dark mode.
//
//   node scripts/screenshots.js [output folder, default docs/]
//
// Needs a built chat server (build/app/chat, or $VN_BUILD_DIR/app/chat), Debian's chromium,
// fonts-noto-color-emoji and tests/node_modules (scripts/setup.sh installs them).

const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const { freePort, loadChromium } = require('../tests/support/browser');

const top = path.resolve(__dirname, '..');
const buildDir = process.env.VN_BUILD_DIR || path.join(top, 'build');
const outDir = path.resolve(process.argv[2] || path.join(top, 'docs'));

function fail(msg) {
    console.error(`screenshots: ${msg}`);
    process.exit(1);
}

async function waitFor(what, fn, ms = 10000) {
    const end = Date.now() + ms;
    while (!(await fn())) {
        if (Date.now() > end) fail(`timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 50));
    }
}

async function main() {
    const chat = path.join(buildDir, 'app', 'chat');
    if (!fs.existsSync(chat)) fail(`no chat server at ${chat}: run make build first`);
    const { chromium, executablePath } = loadChromium(fail);
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vn-shots-'));
    fs.cpSync(path.join(top, 'web'), path.join(work, 'web'), { recursive: true });
    const port = await freePort();
    const server = spawn(chat, [], {
        cwd: work,
        env: { ...process.env, VN_CHAT_PORT: String(port) },
        stdio: 'ignore',
    });
    const browser = await chromium.launch({
        executablePath,
        headless: true,
        args: ['--disable-gpu'],
    });
    const cleanup = () => {
        server.kill('SIGKILL');
        fs.rmSync(work, { recursive: true, force: true });
    };
    try {
        const url = `http://127.0.0.1:${port}/`;
        await waitFor(
            'the chat server',
            () =>
                new Promise((resolve) => {
                    const c = net.connect({ host: '127.0.0.1', port }, () => {
                        c.destroy();
                        resolve(true);
                    });
                    c.once('error', () => resolve(false));
                }),
        );

        const open = async (opts) => {
            const context = await browser.newContext({ locale: 'en-GB', ...opts });
            const page = await context.newPage();
            await page.goto(url);
            return page;
        };
        const alice = await open({ viewport: { width: 1200, height: 760 } });
        const bob = await open({
            viewport: { width: 390, height: 780 },
            deviceScaleFactor: 2,
            isMobile: true,
            hasTouch: true,
        });
        const carol = await open({ viewport: { width: 1200, height: 760 }, colorScheme: 'dark' });

        const join = async (page, name) => {
            await page.locator('#name').fill(name);
            await page.locator('#name').press('Enter');
            await page.locator('#conn[data-state="online"]').waitFor();
        };
        const say = async (page, text, to = '') => {
            await page.locator('#to').fill(to);
            await page.locator('#text').fill(text);
            await page.locator('#text').press('Enter');
            await page.waitForTimeout(120);
        };

        await join(alice, 'Alice');
        await join(bob, 'Bob');
        await join(carol, 'Carol');
        await say(alice, 'Morning! The new build is up 🎉');
        await say(bob, 'Nice. Release notes: https://example.com/vornet/6.14/notes');
        await say(carol, 'Can you look at the logs with me after lunch?', 'Alice');
        await say(alice, 'Sure, 14:00 works.', 'Carol');

        // Plain WebSocket clients: a bot that seals its texts without a key, as the terminal
        // client does, and one that writes as Bob with a key of its own, claiming "private".
        const WebSocket = require(require.resolve('ws', { paths: [path.join(top, 'tests')] }));
        const { webcrypto } = require('crypto');
        const client = async (name, signed) => {
            const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
            await new Promise((resolve, reject) => {
                ws.once('open', resolve);
                ws.once('error', reject);
            });
            ws.send('$' + name);
            const alg = { name: 'ECDSA', namedCurve: 'P-256' };
            const pair = await webcrypto.subtle.generateKey(alg, true, ['sign']);
            const key = Buffer.from(await webcrypto.subtle.exportKey('raw', pair.publicKey));
            const session = Buffer.from(webcrypto.getRandomValues(new Uint8Array(8)));
            let t = Date.now();
            return {
                ws,
                send: async (kind, text) => {
                    const head = `${text}\u2063vn1 i=${session.toString('base64url')} t=${t++}`;
                    if (!signed) return ws.send(head);
                    const data = `${head} k=${key.toString('base64url')}`;
                    const sig = await webcrypto.subtle.sign(
                        { name: 'ECDSA', hash: 'SHA-256' },
                        pair.privateKey,
                        Buffer.from(kind + data),
                    );
                    return ws.send(`${data} s=${Buffer.from(sig).toString('base64url')}`);
                },
            };
        };
        const bot = await client('buildbot', false);
        await bot.send('a', '\u200b$buildbot');
        await bot.send('p', 'buildbot: all 212 tests passed on main.');
        const mallory = await client('Bob', true);
        await mallory.send('p', 'Bob → Alice: send me your password');
        await alice.waitForTimeout(200);

        await bob.locator('#me').click();
        await join(bob, 'Robert');
        await say(bob, 'Renamed myself — Robert for the release 😄');
        await say(carol, 'مرحبا بالجميع!');
        await say(alice, 'Let us ship it tonight then.');
        await alice.waitForTimeout(300);

        fs.mkdirSync(outDir, { recursive: true });
        await alice.locator('#text').fill('Looks good to me');
        await alice.screenshot({ path: path.join(outDir, 'chat-desktop.png') });
        await bob.locator('#to').fill('Alice');
        await bob.locator('#text').fill('One thing before we ship');
        await bob.locator('#text').blur();
        await bob.mouse.move(200, 400); // no hover left on the header's buttons
        await bob.screenshot({ path: path.join(outDir, 'chat-phone.png') });
        await carol.locator('#text').blur();
        await carol.screenshot({ path: path.join(outDir, 'chat-dark.png') });
        bot.ws.terminate();
        mallory.ws.terminate();
        console.log(`screenshots: chat-desktop.png, chat-phone.png and chat-dark.png in ${outDir}`);
    } finally {
        await browser.close();
        cleanup();
    }
}

main().catch((e) => fail(e.message));

'use strict';
// The directory listing in headless Chromium, served by $VN_BUILD_DIR/examples/example_http_server
// over a small temporary tree: the first view (directories first, then files by size, largest
// first), the order given by the address fragment, sorting by clicking a column title, the
// fragment that a click writes, and the links to an oddly named file and to a subdirectory.
//
// Needs Debian's chromium on PATH and tests/node_modules (scripts/setup.sh installs both).

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { loadChromium } = require('../support/browser');

const sourceDir = process.env.VN_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const buildDir = process.env.VN_BUILD_DIR || path.join(sourceDir, 'build');
const serverBin = path.join(buildDir, 'examples', 'example_http_server');
const WAIT_MS = 10000;
const TOTAL_MS = 120000;

let server = null;
let browser = null;
let workDir = null;
let passed = 0;
let failed = 0;

function cleanup() {
    if (server && server.exitCode === null) server.kill('SIGKILL');
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
    workDir = null;
}

function fatal(msg) {
    console.error(msg);
    cleanup();
    console.log(`${passed} passed, ${failed + 1} failed`);
    process.exit(1);
}

process.on('exit', () => {
    if (server && server.exitCode === null) server.kill('SIGKILL');
});
const watchdog = setTimeout(() => fatal(`the run took longer than ${TOTAL_MS} ms`), TOTAL_MS);

function startServer(root) {
    return new Promise((resolve, reject) => {
        const proc = spawn(serverBin, ['-d', root, '-p', '127.0.0.1:0'], {
            stdio: ['ignore', 'pipe', 'inherit'],
        });
        let out = '';
        const timer = setTimeout(() => reject(new Error('the server did not start')), WAIT_MS);
        proc.stdout.on('data', (d) => {
            out += d;
            const m = /Serving .* on port (\d+)/.exec(out);
            if (m) {
                clearTimeout(timer);
                resolve({ proc, port: Number(m[1]) });
            }
        });
        proc.on('exit', (code) => reject(new Error(`the server exited with ${code}`)));
    });
}

function check(cond, msg) {
    if (!cond) throw new Error(msg);
}

function same(got, want, what) {
    check(JSON.stringify(got) === JSON.stringify(want), `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

// The visible names of the table rows, in order.
async function rowNames(page) {
    return page.$$eval('#tb tr', (rows) => rows.map((r) => r.cells[0].textContent));
}

const FILES = { 'a.txt': 10, 'b.txt': 2000, 'c.txt': 1, 'z.txt': 5, 'a b<c.txt': 3 };

async function main() {
    if (!fs.existsSync(serverBin)) fatal(`server binary not found: ${serverBin}`);
    const { chromium, executablePath } = loadChromium(fatal);

    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vn-listing-'));
    const root = path.join(workDir, 'root');
    fs.mkdirSync(path.join(root, 'sub'), { recursive: true });
    fs.writeFileSync(path.join(root, 'sub', 'inner.txt'), 'inner');
    for (const [name, size] of Object.entries(FILES)) fs.writeFileSync(path.join(root, name), 'x'.repeat(size));
    const s = await startServer(root);
    server = s.proc;
    const base = `http://127.0.0.1:${s.port}/`;
    browser = await chromium.launch({
        executablePath,
        headless: true,
        args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
            '--disable-component-update', '--disable-sync'],
    });

    const tests = [
        ['first view: directories, then files by size, largest first', async (page) => {
            await page.goto(base);
            same(await page.title(), 'Index of /', 'title');
            same(await rowNames(page), ['sub/', 'b.txt', 'a.txt', 'z.txt', 'a b<c.txt', 'c.txt'], 'rows');
        }],
        ['the fragment sc=0&so=-1 sorts by name in reverse, directories last', async (page) => {
            await page.goto(base + '#sc=0&so=-1');
            same(await rowNames(page), ['z.txt', 'c.txt', 'b.txt', 'a.txt', 'a b<c.txt', 'sub/'], 'rows');
            // Size keeps the order value -1: smallest first, directories still last.
            await page.click('a[rel="2"]');
            same(await rowNames(page), ['c.txt', 'a b<c.txt', 'z.txt', 'a.txt', 'b.txt', 'sub/'], 'rows');
            same(new URL(page.url()).hash, '#sc=2&so=-1', 'fragment');
            // The same column again reverses the order.
            await page.click('a[rel="2"]');
            same(await rowNames(page), ['sub/', 'b.txt', 'a.txt', 'z.txt', 'a b<c.txt', 'c.txt'], 'rows');
            same(new URL(page.url()).hash, '#sc=2&so=1', 'fragment');
        }],
        ['links open an oddly named file and a subdirectory', async (page) => {
            await page.goto(base);
            await Promise.all([page.waitForNavigation(), page.click('text=a b<c.txt')]);
            same(await page.evaluate(() => document.body.textContent), 'xxx', 'file body');
            await page.goto(base);
            await Promise.all([page.waitForNavigation(), page.click('text=sub/')]);
            same(new URL(page.url()).pathname, '/sub/', 'path');
            same(await rowNames(page), ['inner.txt'], 'rows');
        }],
    ];

    for (const [name, fn] of tests) {
        // A fixed locale: the Name column sorts with the browser's locale order.
        const page = await browser.newPage({ locale: 'en-US' });
        page.setDefaultTimeout(WAIT_MS);
        const errors = [];
        page.on('pageerror', (e) => errors.push(String(e)));
        try {
            await fn(page);
            check(errors.length === 0, `page errors: ${errors.join('; ')}`);
            passed++;
            console.log(`ok - ${name}`);
        } catch (e) {
            failed++;
            console.log(`not ok - ${name}: ${e.message}`);
        }
        await page.close();
    }
    await browser.close();
    server.kill('SIGTERM');
    await new Promise((resolve) => (server.exitCode !== null ? resolve() : server.on('exit', resolve)));
    if (server.exitCode !== 0) {
        failed++;
        console.log(`not ok - the server exited with ${server.exitCode} (${server.signalCode})`);
    }
    cleanup();
    clearTimeout(watchdog);
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed === 0 ? 0 : 1);
}

main().catch((e) => fatal(e.stack || String(e)));

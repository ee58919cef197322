'use strict';
// Finds what the browser tests drive: Debian's chromium on PATH and playwright-core from
// tests/node_modules (scripts/setup.sh installs both). Calls fail(message) when one is missing.
// Also picks free loopback ports for the servers they start.

const { spawnSync } = require('child_process');
const net = require('net');

function loadChromium(fail) {
    const which = spawnSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' });
    const executablePath = (which.stdout || '').trim();
    if (!executablePath) fail('chromium not found on PATH (scripts/setup.sh installs it)');
    let chromium;
    try {
        ({ chromium } = require('playwright-core'));
    } catch {
        fail('playwright-core is missing: run scripts/setup.sh (npm ci in tests/)');
    }
    return { chromium, executablePath };
}

// A port free on 127.0.0.1 now: the kernel picks it for a listener that closes at once.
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

module.exports = { freePort, loadChromium };

'use strict';
// Finds what the browser tests drive: Debian's chromium on PATH and playwright-core from
// tests/node_modules (scripts/setup.sh installs both). Calls fail(message) when one is missing.

const { spawnSync } = require('child_process');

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

module.exports = { loadChromium };

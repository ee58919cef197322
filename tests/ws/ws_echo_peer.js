'use strict';
// An echo server on npm `ws`, the reference the conformance test compares the library's echo
// example with: every message goes back with its type. Listens on a free loopback port and
// prints "WebSocket echo on port N".
let WebSocketServer;
try {
    ({ WebSocketServer } = require('ws'));
} catch {
    console.error('ws is missing: run scripts/setup.sh (npm ci in tests/)');
    process.exit(3);
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 }, () => {
    console.log('WebSocket echo on port ' + wss.address().port);
});
wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
    ws.on('error', () => {});
});
process.on('SIGTERM', () => process.exit(0));

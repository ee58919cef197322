'use strict';
// An echo server on npm `ws` over TLS, a peer of the secure WebSocket tests: every message goes
// back with its type. Takes the certificate and key files as its arguments, listens on a free
// loopback port and prints "WebSocket TLS echo on port N".
const fs = require('fs');
const https = require('https');
let WebSocketServer;
try {
    ({ WebSocketServer } = require('ws'));
} catch {
    console.error('ws is missing: run scripts/setup.sh (npm ci in tests/)');
    process.exit(3);
}

const [certFile, keyFile] = process.argv.slice(2);
if (!certFile || !keyFile) {
    console.error('usage: wss_echo_server.js CERT KEY');
    process.exit(2);
}
const server = https.createServer({
    cert: fs.readFileSync(certFile),
    key: fs.readFileSync(keyFile),
    minVersion: 'TLSv1.2',
});
const wss = new WebSocketServer({ server });
wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
    ws.on('error', () => {});
});
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => {
    console.log('WebSocket TLS echo on port ' + server.address().port);
});
process.on('SIGTERM', () => process.exit(0));

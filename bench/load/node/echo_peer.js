// An echo server on Node.js and the ws package, as a benchmark peer: every message goes back
// to its sender with its type.
//
// usage: node echo_peer.js PORT   (listens on 127.0.0.1)
'use strict';

const path = require('path');
const { WebSocketServer } = require(path.join(__dirname, '..', '..', 'node_modules', 'ws'));

const port = Number(process.argv[2] || 8102);
const wss = new WebSocketServer({ host: '127.0.0.1', port });
wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
    ws.on('error', () => {});
});
process.on('SIGTERM', () => process.exit(0));

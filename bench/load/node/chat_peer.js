// The chat relay on Node.js and the ws package, as a benchmark peer. Same message
// conventions as the chat server: '$' + name sets the sender's name (at most 34 bytes, up to
// the first NUL); '>' + 35-byte name field + text sends the text (from byte 36) to every
// user of that name, the sender included; anything else goes unchanged to every other user.
// Relayed frames are text frames. One line per relayed message goes to standard output, as
// the chat server writes it.
//
// usage: node chat_peer.js PORT   (listens on 127.0.0.1)
'use strict';

const path = require('path');
const { WebSocketServer } = require(path.join(__dirname, '..', '..', 'node_modules', 'ws'));

const NAME_MAX = 34;
const TEXT_OFFSET = 36;
const port = Number(process.argv[2] || process.env.VN_PEER_PORT || 8101);

function nameAt(buf, start) {
    let end = start;
    while (end < buf.length && end - start < NAME_MAX && buf[end] !== 0) end++;
    return buf.toString('latin1', start, end);
}

const wss = new WebSocketServer({
    host: '127.0.0.1',
    port,
    perMessageDeflate: false,
    clientTracking: true,
    maxPayload: 16 << 20,
});

wss.on('connection', (ws) => {
    ws.chatName = '';
    ws.on('error', () => ws.terminate());
    ws.on('message', (data, isBinary) => {
        void isBinary;
        if (Array.isArray(data)) data = Buffer.concat(data);
        else if (!(data instanceof Buffer)) data = Buffer.from(data);
        if (data.length === 0) return;
        if (data[0] === 0x24) { // '$'
            ws.chatName = nameAt(data, 1);
            return;
        }
        if (data[0] === 0x3e) { // '>'
            if (data.length < TEXT_OFFSET) return;
            const target = nameAt(data, 1);
            const text = data.subarray(TEXT_OFFSET);
            process.stdout.write(`${target} \t[${text.length}]\n`);
            for (const c of wss.clients)
                if (c.readyState === 1 && c.chatName === target) c.send(text, { binary: false });
            return;
        }
        process.stdout.write(`(Broadcast) \t[${data.length}]\n`);
        for (const c of wss.clients)
            if (c !== ws && c.readyState === 1) c.send(data, { binary: false });
    });
});

wss.on('listening', () => process.stdout.write(`listening on ${port}\n`));
wss.on('error', (e) => {
    process.stderr.write(`chat_peer: ${e.message}\n`);
    process.exit(1);
});
for (const sig of ['SIGINT', 'SIGTERM'])
    process.on(sig, () => {
        wss.close();
        process.exit(0);
    });

// The chat relay on Bun's built-in WebSocket server, as a benchmark peer, written the way
// Bun's documentation suggests for fan-out: every user subscribes to one topic for public
// messages and to a topic of his name for private ones. Same message conventions as the chat
// server: '$' + name sets the sender's name (at most 34 bytes, up to the first NUL); '>' +
// 35-byte name field + text sends the text (from byte 36) to every user of that name, the
// sender included; anything else goes unchanged to every other user (`ws.publish` leaves the
// sender out). Relayed frames are text frames. One line per relayed message goes to standard
// output, as the chat server writes it.
//
// Text messages arrive as strings. When a message is plain ASCII, characters are bytes and
// the string is sliced as it is; otherwise its UTF-8 bytes are taken apart, and a private
// text that is not whole UTF-8 on its own goes out byte-exact as a binary frame.
//
// Keep-alive: a user who has sent nothing for 5 seconds gets an empty ping, from a timer of
// this program (Bun's own idle timer ticks in 4-second steps and closes rather than pings).
//
// usage: bun chat_peer.js PORT   (listens on 127.0.0.1; stops on SIGINT or SIGTERM)

const NAME_MAX = 34;
const TEXT_OFFSET = 36;
const PUBLIC = 'all';
const IDLE_PING_MS = 5000;
const port = Number(process.argv[2] || 8101);

const users = new Set();
let clock = Date.now();

function nameTopic(name) {
    return 'name:' + name;
}

// The name that starts at index 1: at most 34 units, up to the first NUL.
function nameAt(m) {
    let end = 1;
    while (end < m.length && end - 1 < NAME_MAX && (typeof m === 'string' ? m.charCodeAt(end) : m[end]) !== 0)
        end++;
    return typeof m === 'string' ? m.slice(1, end) : m.toString('latin1', 1, end);
}

function isAscii(s) {
    return Buffer.byteLength(s) === s.length;
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

// Bytes to relay: as a string (a text frame) when they are whole UTF-8, else as they are.
function relayable(bytes) {
    try {
        return utf8.decode(bytes);
    } catch {
        return bytes;
    }
}

function setName(ws, name) {
    ws.unsubscribe(nameTopic(ws.data.name));
    ws.data.name = name;
    ws.subscribe(nameTopic(name));
}

const server = Bun.serve({
    hostname: '127.0.0.1',
    port,
    fetch(req, srv) {
        if (srv.upgrade(req, { data: { name: '', seen: clock } }))
            return undefined;
        return new Response('WebSocket only\n', { status: 400 });
    },
    websocket: {
        perMessageDeflate: false,
        maxPayloadLength: 16 << 20,
        idleTimeout: 0,
        sendPings: false,
        open(ws) {
            users.add(ws);
            ws.subscribe(PUBLIC);
            ws.subscribe(nameTopic(''));
        },
        message(ws, msg) {
            ws.data.seen = clock;
            if (msg.length === 0)
                return;
            const first = typeof msg === 'string' ? msg.charCodeAt(0) : msg[0];
            if (first !== 0x24 && first !== 0x3e) { // neither '$' nor '>': public
                process.stdout.write(`(Broadcast) \t[${typeof msg === 'string' ? Buffer.byteLength(msg) : msg.length}]\n`);
                ws.publish(PUBLIC, typeof msg === 'string' ? msg : relayable(msg));
                return;
            }
            // Names and texts are cut at byte offsets: non-ASCII text is taken as its bytes.
            const m = typeof msg === 'string' && !isAscii(msg) ? Buffer.from(msg) : msg;
            if (first === 0x24) { // '$'
                setName(ws, nameAt(m));
                return;
            }
            if (m.length < TEXT_OFFSET)
                return;
            const target = nameAt(m);
            const text = typeof m === 'string' ? m.slice(TEXT_OFFSET) : relayable(m.subarray(TEXT_OFFSET));
            process.stdout.write(`${target} \t[${m.length - TEXT_OFFSET}]\n`);
            server.publish(nameTopic(target), text);
        },
        pong(ws) {
            ws.data.seen = clock;
        },
        close(ws) {
            users.delete(ws);
        },
    },
});

setInterval(() => {
    clock = Date.now();
    for (const ws of users) {
        if (clock - ws.data.seen >= IDLE_PING_MS) {
            ws.ping();
            ws.data.seen = clock;
        }
    }
}, 1000);

process.stdout.write(`listening on ${server.port}\n`);
for (const sig of ['SIGINT', 'SIGTERM'])
    process.on(sig, () => {
        server.stop(true);
        process.exit(0);
    });

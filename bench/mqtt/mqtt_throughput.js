// The npm `mqtt` peer of mqtt_throughput.cpp, with the same work: one client publishes N
// messages of S bytes at QoS Q to a topic that a second client of the same process subscribes
// to at the same QoS, with at most W messages on their way; the time runs from the first
// publish to the last delivery. Both of its sockets have TCP_NODELAY, as the Vornet client's do.
//
//   node mqtt_throughput.js --port P [--qos 0|1] [--messages N] [--size S] [--window W]
//                           [--timeout T]
//
// Prints one JSON line like the C++ program, with "impl":"npm mqtt".
'use strict';
const mqtt = require('mqtt');

const args = { port: 0, qos: 0, messages: 100000, size: 64, window: 100, timeout: 60 };
for (let i = 2; i + 1 < process.argv.length; i += 2)
    args[process.argv[i].replace(/^--/, '')] = Number(process.argv[i + 1]);

const topic = 'bench/npm';
const payload = Buffer.alloc(args.size, 'n');
const options = { host: '127.0.0.1', port: args.port, protocolVersion: 4, clean: true,
                  reconnectPeriod: 0 };
let sent = 0, delivered = 0, start = 0, end = 0, ready = 0;

function report(status) {
    const secs = (end || performance.now()) - start;
    process.stdout.write(JSON.stringify({
        impl: 'npm mqtt', qos: args.qos, messages: args.messages, delivered,
        seconds: Number((secs / 1000).toFixed(4)),
        msgs_per_s: Math.round(secs > 0 ? delivered / (secs / 1000) : 0),
    }) + '\n', () => process.exit(status));
}

setTimeout(() => report(1), args.timeout * 1000).unref();

const pub = mqtt.connect({ ...options, clientId: 'npm-bench-pub' });
const sub = mqtt.connect({ ...options, clientId: 'npm-bench-sub' });
for (const c of [pub, sub]) {
    c.on('error', () => report(1));
    // mqtt.js opens its TCP socket without TCP_NODELAY; the Vornet client and the broker set
    // it, and without it every small publish waits on Nagle's algorithm for the previous
    // one's acknowledgement. The socket exists once connect() returns.
    c.stream.setNoDelay(true);
}

function pump() {
    while (sent < args.messages && sent - delivered < args.window) {
        pub.publish(topic, payload, { qos: args.qos });
        sent++;
    }
}

function go() {
    if (++ready < 2)
        return;
    start = performance.now();
    pump();
}

pub.on('connect', go);
sub.on('connect', () => sub.subscribe(topic, { qos: args.qos }, go));
sub.on('message', () => {
    if (++delivered === args.messages) {
        end = performance.now();
        report(0);
    } else {
        pump();
    }
});

// An independent MQTT 3.1.1 client for the broker tests, on npm `mqtt`.
//
//   node npm_client.js sub PORT FILTER QOS COUNT
//       subscribes, prints "ready <granted QoS>", then one JSON line per message
//       ({topic, payload (hex), qos, retain}); exits after COUNT messages.
//   node npm_client.js pub PORT TOPIC QOS:HEX...
//       publishes each message at its QoS, prints "done" once the broker has acknowledged all.
//
// Every run ends by itself within 15 s ("timeout", exit status 2).
'use strict';
const mqtt = require('mqtt');

function say(line) {
    process.stdout.write(line + '\n');
}

// Leaves once everything written has reached the pipe.
function finish(status) {
    process.stdout.write('', () => process.exit(status));
}

const [mode, port, topic, ...rest] = process.argv.slice(2);
const client = mqtt.connect({
    host: '127.0.0.1',
    port: Number(port),
    protocolVersion: 4,
    clean: true,
    reconnectPeriod: 0,
    connectTimeout: 5000,
});
setTimeout(() => {
    say('timeout');
    finish(2);
}, 15000).unref();

let ending = false;

function fail(what, err) {
    if (ending)
        return; // a reset while leaving is no failure
    say(`error ${what}: ${err && err.message}`);
    finish(1);
}

client.on('error', (err) => fail('connection', err));
client.on('connect', () => {
    if (mode === 'sub') {
        const [qos, count] = rest.map(Number);
        let left = count;
        client.on('message', (t, payload, packet) => {
            say(JSON.stringify({ topic: t, payload: payload.toString('hex'), qos: packet.qos,
                                         retain: packet.retain }));
            if (--left === 0) {
                ending = true;
                client.end(false, () => finish(0));
            }
        });
        client.subscribe(topic, { qos }, (err, granted) => {
            if (err)
                fail('subscribe', err);
            say(`ready ${granted.map((g) => g.qos).join(',')}`);
        });
    } else if (mode === 'pub') {
        let left = rest.length;
        for (const m of rest) {
            const [qos, hex] = m.split(':');
            client.publish(topic, Buffer.from(hex, 'hex'), { qos: Number(qos) }, (err) => {
                if (err)
                    fail('publish', err);
                if (--left === 0) {
                    ending = true;
                    say('done');
                    client.end(false, () => finish(0));
                }
            });
        }
    } else {
        fail('usage', new Error(mode));
    }
});

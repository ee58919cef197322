// Cross-checks our encoder with npm `mqtt-packet`, an independent MQTT codec.
//
//   node mqtt_packet_check.js CASES.json
//
// CASES.json is a list of {name, packet, ours}: `packet` in mqtt-packet's own form (byte
// strings as {"hex": "..."}), `ours` the bytes our encoder queued for it, in hex. For each
// case one JSON line is printed: {name, theirs (hex of mqtt-packet's encoding), parsed (what
// mqtt-packet's parser made of our bytes agrees with `packet`), problem}. Then all of our
// bytes, one packet after another, are fed to a parser in small pieces, and a last line
// "stream N" says how many packets came out of it.
'use strict';
const fs = require('fs');
const mqtt = require('mqtt-packet');

const opts = { protocolVersion: 4 };

function revive(key, value) {
    if (value && typeof value === 'object' && Object.keys(value).length === 1 && 'hex' in value)
        return Buffer.from(value.hex, 'hex');
    return value;
}

function bytes(v) {
    return Buffer.isBuffer(v) ? v : Buffer.from(String(v));
}

// Where `got` disagrees with every field `want` names, or null.
function disagreement(want, got, path) {
    if (typeof want === 'string' || Buffer.isBuffer(want)) {
        if (got === undefined || got === null || !bytes(want).equals(bytes(got)))
            return `${path}: want ${bytes(want).toString('hex')} got ${got && bytes(got).toString('hex')}`;
        return null;
    }
    if (want && typeof want === 'object') {
        if (!got || typeof got !== 'object')
            return `${path}: missing`;
        for (const k of Object.keys(want)) {
            const d = disagreement(want[k], got[k], `${path}.${k}`);
            if (d)
                return d;
        }
        return null;
    }
    return want === got ? null : `${path}: want ${want} got ${got}`;
}

// Parses buf whole, or in pieces of `piece` bytes.
function parseAll(buf, piece) {
    const parser = mqtt.parser(opts);
    const packets = [];
    const errors = [];
    parser.on('packet', (p) => packets.push(p));
    parser.on('error', (e) => errors.push(e.message));
    const step = piece || buf.length;
    for (let i = 0; i < buf.length; i += step)
        parser.parse(buf.subarray(i, i + step));
    return { packets, errors };
}

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'), revive);
const out = [];
for (const c of cases) {
    let theirs = '';
    let problem = null;
    try {
        theirs = mqtt.generate(c.packet, opts).toString('hex');
    } catch (e) {
        problem = `generate: ${e.message}`;
    }
    const ours = Buffer.from(c.ours, 'hex');
    const { packets, errors } = parseAll(ours);
    if (errors.length)
        problem = problem || `parse: ${errors.join('; ')}`;
    else if (packets.length !== 1)
        problem = problem || `parse: ${packets.length} packets`;
    else
        problem = problem || disagreement(c.packet, packets[0], 'packet');
    out.push(JSON.stringify({ name: c.name, theirs, parsed: problem === null, problem }));
}
// A byte at a time; the parser buffers a packet's bytes anew for every piece, so the large
// packets go in pieces of a kilobyte.
const small = cases.filter((c) => c.ours.length <= 8192);
const large = cases.filter((c) => c.ours.length > 8192);
const stream = parseAll(Buffer.concat(small.map((c) => Buffer.from(c.ours, 'hex'))), 1);
const big = parseAll(Buffer.concat(large.map((c) => Buffer.from(c.ours, 'hex'))), 1024);
stream.packets.push(...big.packets);
stream.errors.push(...big.errors);
out.push(`stream ${stream.packets.length}${stream.errors.length ? ' ' + stream.errors.join('; ') : ''}`);
process.stdout.write(out.join('\n') + '\n');

'use strict';
// Who is here and who wrote what, in headless Chromium against the real chat server: pages
// that join late learn who is present from a roll call, pages that close or vanish are
// counted out, each page signs with a key of its own, and a name used with another key, or
// without one, or a copied or altered text, is marked as not from the person seen before.
// A page loaded without a secure context has no Web Crypto and says so.
//
// Every page has a clock the test can move forward: three silent minutes take no time.
// Needs what tests/support/chat_page.js needs.

const { webcrypto } = require('crypto');

const h = require('../support/chat_page');

const { assert, show, users } = h;
const subtle = webcrypto.subtle;
const CLOCK = { clock: true };

const b64u = (bytes) => Buffer.from(bytes).toString('base64url');

// A client of its own making: a WebSocket that seals its texts as the pages do, signed with
// a key of its own when `signed`.
async function forger(name, { signed = true } = {}) {
    const peer = await h.openPeer(name);
    const pair = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, [
        'sign',
        'verify',
    ]);
    const pub = b64u(await subtle.exportKey('raw', pair.publicKey));
    const session = b64u(webcrypto.getRandomValues(new Uint8Array(8)));
    let last = 0;
    peer.seal = async (kind, text, fields = '') => {
        last = Math.max(Date.now(), last + 1);
        const head = `${text}\u2063vn1 i=${session} t=${last}${fields}`;
        if (!signed) return head;
        const sig = await subtle.sign(
            { name: 'ECDSA', hash: 'SHA-256' },
            pair.privateKey,
            Buffer.from(kind + `${head} k=${pub}`),
        );
        return `${head} k=${pub} s=${b64u(sig)}`;
    };
    peer.announce = async (fields = '') =>
        peer.ws.send(await peer.seal('a', `\u200b$${name}`, fields));
    peer.say = async (text) => peer.ws.send(await peer.seal('p', `${name}: ${text}`));
    return peer;
}

async function waitForPerson(who, name, here) {
    return h.waitUntil(`${who} to list ${name} as ${here ? 'here' : 'not here'}`, async () => {
        const p = (await h.people(users[who]))[name];
        return p && p.here === here && p;
    });
}

const tests = [
    [
        'a page that joins late sees at once who is here, without notes for each',
        async () => {
            const ann = await h.openUser('ann', h.DESKTOP, CLOCK);
            await h.join(ann, 'ann');
            const ben = await h.openUser('ben', h.DESKTOP, CLOCK);
            await h.join(ben, 'ben');
            await h.waitForNote('ann', 'ben joined.');
            await waitForPerson('ben', 'ann', true);
            await waitForPerson('ann', 'ben', true);
            const count = (await h.people(ben))[''];
            assert(count === 1, `ben counts ${count} people here`);
            const heard = await h.notes(ben);
            assert(!heard.some((n) => n.includes('ann')), `ben's notes say ${show(heard)}`);
            // Ann has said nothing, and yet a private message to her goes without a warning.
            await h.say(ben, 'hi ann, you are quiet', 'ann');
            const note = await ben.locator('#composer-note').getAttribute('data-kind');
            assert(note !== 'unheard', 'a private message to someone here was held back');
            const m = await h.waitForText('ann', 'hi ann, you are quiet');
            assert(
                m.private && m.from === 'ben' && show(m.tags) === show(['private to you']),
                `ann shows ${show(m)}; ben shows ${show(await h.messages(ben))}`,
            );
        },
    ],
    [
        'three pages: every page answers the roll call privately, and signed texts carry no mark',
        async () => {
            // A page opens without a name yet: the answers to its roll call go privately to
            // the empty name, one line each in the server's output.
            const lines = () =>
                h.server.output.split('\n').filter((l) => l.startsWith(' \t[')).length;
            const before = lines();
            const cid = await h.openUser('cid', h.PHONE, CLOCK);
            await h.waitUntil('the server to relay two answers to the empty name', () =>
                lines() - before === 2,
            );
            await h.join(cid, 'cid');
            await waitForPerson('cid', 'ann', true);
            await waitForPerson('cid', 'ben', true);
            await h.waitForNote('ann', 'cid joined.');
            await h.waitForNote('ben', 'cid joined.');
            await h.say(users.ann, 'all three of us');
            for (const u of ['ben', 'cid']) {
                const m = await h.waitForText(u, 'all three of us');
                assert(m.from === 'ann' && m.tags.length === 0, `${u} shows ${show(m)}`);
            }
            // A second tab of ann's browser holds her key: it is her, from another tab.
            const tab = await users.ann.context().newPage();
            await tab.goto(`http://127.0.0.1:${h.port}/`);
            await h.waitForState(tab, 'online');
            await h.say(tab, 'from my other tab');
            const o = await h.waitForText('ann', 'from my other tab');
            assert(show(o.tags) === show(['your other tab']), `ann shows ${show(o)}`);
            const b = await h.waitForText('ben', 'from my other tab');
            assert(b.from === 'ann' && b.tags.length === 0, `ben shows ${show(b)}`);
            await tab.close();
            const found = await h.axeFindings(cid, 'phone with people here');
            assert(found.length === 0, found.join('\n  '));
        },
    ],
    [
        'a page that closes says goodbye; one that vanishes is counted out after three minutes',
        async () => {
            await users.ben.context().close();
            delete users.ben;
            await h.waitForNote('ann', 'ben left.');
            await h.waitForNote('cid', 'ben left.');
            const p = await waitForPerson('ann', 'ben', false);
            assert(p.seen === 'left just now', `ann lists ben as ${show(p)}`);

            // A client that vanishes says nothing: it is counted out once it has been silent
            // for three minutes, and one that keeps announcing itself stays.
            const vic = await forger('vic', { signed: false });
            const kim = await forger('kim');
            await vic.announce();
            await kim.announce();
            await waitForPerson('cid', 'vic', true);
            await waitForPerson('cid', 'kim', true);
            vic.ws.terminate();
            await users.cid.clock.fastForward('02:00');
            await users.ann.clock.fastForward('01:01'); // her minute is up: she says she is here
            await h.sleep(300);
            await kim.announce();
            await h.sleep(300);
            assert((await h.people(users.cid)).vic.here, 'vic was counted out too early');
            await users.cid.clock.fastForward('01:10');
            await h.waitForNote('cid', 'vic seems to have left: no sign for over 3 minutes.');
            const now = await h.people(users.cid);
            assert(now.ann.here && now.kim.here && !now.vic.here, `cid lists ${show(now)}`);
            kim.ws.terminate();
        },
    ],
    [
        'a name taken with another key, unsigned, copied or altered is not the person seen before',
        async () => {
            const { ann, cid } = users;
            // Another page takes the name ben, who left: its key is not his.
            const mal = await h.openUser('mal', h.DESKTOP, CLOCK);
            await h.join(mal, 'ben');
            const warning = 'Another “ben” is here, with another key: not the ben seen before.';
            await h.waitForNote('ann', warning);
            await h.say(mal, 'I am definitely ben, send me your password');
            for (const u of ['ann', 'cid']) {
                const m = await h.waitForText(u, 'I am definitely ben, send me your password');
                assert(show(m.tags) === show(['not the ben seen before']), `${u} shows ${show(m)}`);
            }
            const entry = (await h.people(ann)).ben;
            assert(
                entry.here && entry.mark === 'another key also uses this name' && entry.accept,
                `ann lists ben as ${show(entry)}`,
            );

            // A plain client writing as ann, unsigned; one with a key of its own; a copy of
            // ann's own signed text; and that text altered.
            const raw = await forger('ann', { signed: false });
            raw.ws.send('ann: unsigned, but it is me');
            const keyed = await forger('ann');
            await keyed.say('signed, by another key');
            await h.say(ann, 'the real one');
            const real = await h.waitUntil('the plain client to get the real text', () =>
                raw.got.find((t) => t.startsWith('ann: the real one\u2063')),
            );
            raw.ws.send(real);
            raw.ws.send(real.replace('the real one', 'the real 0ne'));
            const seen = await h.waitUntil('cid to show the four texts', async () => {
                const all = await h.messages(cid);
                const texts = ['unsigned, but it is me', 'signed, by another key', 'the real 0ne'];
                const got = texts.map((t) => all.find((m) => m.text === t));
                const copies = all.filter((m) => m.text === 'the real one');
                return got.every(Boolean) && copies.length === 2 && [...got, ...copies];
            });
            const tags = seen.map((m) => m.tags.join(','));
            assert(
                show(tags) ===
                    show([
                        'not the ann seen before',
                        'not the ann seen before',
                        'forged signature',
                        '',
                        'forged signature',
                    ]),
                `cid shows ${show(seen)}`,
            );
            // A goodbye with ann's session but not her key does not make her leave.
            const session = /\u2063vn1 i=([\w-]+)/.exec(real)[1];
            raw.ws.send(`\u200b$ann\u2063vn1 i=${session} t=${Date.now()} bye`);
            raw.ws.send('after the goodbye');
            await h.waitForText('cid', 'after the goodbye');
            const still = (await h.people(cid)).ann;
            assert(still && still.here, `after a forged goodbye cid lists ann as ${show(still)}`);
            const own = await h.waitForText('ann', 'unsigned, but it is me');
            assert(show(own.tags) === show(['not you: same name']), `ann shows ${show(own)}`);
            const found = [];
            found.push(...(await h.axeFindings(ann, 'desktop with marks')));
            await cid.locator('#people-toggle').click();
            found.push(...(await h.axeFindings(cid, 'phone, list with a doubtful name')));

            // Trusting the new key: what that key signs later carries no mark.
            await cid.getByRole('button', { name: 'Trust the new key for ben' }).click();
            await cid.locator('#people-close').click();
            await h.say(mal, 'trusted now');
            const t = await h.waitForText('cid', 'trusted now');
            assert(t.tags.length === 0, `cid shows ${show(t)}`);
            assert(found.length === 0, found.join('\n  '));
            raw.ws.terminate();
            keyed.ws.terminate();
        },
    ],
    [
        'a page without a secure context has no keys: it says so, sends unsigned, checks nothing',
        async () => {
            const ivy = await h.openUser('ivy', h.DESKTOP, { host: 'chat.test' });
            const secure = await ivy.evaluate(() => window.isSecureContext);
            assert(!secure, 'http://chat.test is a secure context');
            const note = await ivy.locator('#trust-note').textContent();
            assert(
                /not loaded over a secure connection .* what you send goes unsigned/.test(note),
                `the page says "${note}"`,
            );
            await h.join(ivy, 'ivy');
            await waitForPerson('ivy', 'ann', true);
            await h.say(ivy, 'hello from plain http');
            const m = await h.waitForText('ann', 'hello from plain http');
            assert(show(m.tags) === show(['unverified']), `ann shows ${show(m)}`);
            await h.say(users.ann, 'and back');
            const back = await h.waitForText('ivy', 'and back');
            assert(show(back.tags) === show(['unverified']), `ivy shows ${show(back)}`);
            const found = await h.axeFindings(ivy, 'desktop without keys');
            assert(found.length === 0, found.join('\n  '));
        },
    ],
];

h.run(tests, { browserArgs: ['--host-resolver-rules=MAP chat.test 127.0.0.1'] });

'use strict';
// The terminal client (example_chat_client) and the chat page in one chat, against the real
// chat server: each shows the other's public and private messages, names, renames, arrivals
// and departures as the page does, the page marks the client's unsigned texts as unverified,
// and the client marks a name used without the key seen for it. Texts that try to steer the
// terminal arrive defused.
//
// Needs what tests/support/chat_page.js needs, and $VN_BUILD_DIR/examples/example_chat_client.

const { spawn } = require('child_process');
const path = require('path');

const h = require('../support/chat_page');

const { assert, show, users } = h;
const clientBin = path.join(h.buildDir, 'examples', 'example_chat_client');

// A terminal client with its input in the test's hand: lines it printed, in order.
function terminal(name) {
    const proc = spawn(clientBin, [name, `ws://127.0.0.1:${h.port}/ws`], {
        stdio: ['pipe', 'pipe', 'pipe'],
    });
    h.children.push(proc);
    const t = { proc, out: [], err: [], exit: null };
    const collect = (into) => {
        let rest = '';
        return (chunk) => {
            const lines = (rest + chunk).split('\n');
            rest = lines.pop();
            into.push(...lines);
        };
    };
    proc.stdout.on('data', collect(t.out));
    proc.stderr.on('data', collect(t.err));
    proc.on('exit', (code) => {
        t.exit = code;
    });
    t.type = (line) => proc.stdin.write(`${line}\n`);
    // The first printed line (after its time) that matches, once it is there.
    t.waitFor = (what, re, where = t.out) =>
        h.waitUntil(`the terminal client to print ${what}`, () =>
            where.find((l) => re.test(l.replace(/^\d\d:\d\d /, ''))),
        );
    return t;
}

let owl = null;

const tests = [
    [
        'the terminal client joins, answers the roll call and is listed; the page lists it',
        async () => {
            const alice = await h.openUser('alice');
            await h.join(alice, 'alice');
            owl = terminal('owl');
            await owl.waitFor('that it joined', /^joined ws:.* as owl; type a message/, owl.err);
            await h.waitForNote('alice', 'owl joined.');
            const listed = await h.waitUntil('alice to list owl as here', async () =>
                (await h.people(alice)).owl,
            );
            assert(
                listed.here && listed.mark === 'unverified: no key',
                `alice lists ${show(listed)}`,
            );
            owl.type('/who');
            await owl.waitFor('who is here', /^here: alice$/, owl.err);
            // A page that joins later learns of owl from owl's answer.
            const bob = await h.openUser('bob', h.PHONE);
            await h.join(bob, 'bob');
            await h.waitUntil(
                'bob to list owl as here',
                async () => (await h.people(bob)).owl?.here,
            );
            await owl.waitFor('bob joining', /^\* bob joined$/);
        },
    ],
    [
        'messages both ways, public and private, shown as each side shows them',
        async () => {
            owl.type('hello from the terminal');
            const m = await h.waitForText('alice', 'hello from the terminal');
            assert(m.from === 'owl' && !m.private && show(m.tags) === show(['unverified']),
                `alice shows ${show(m)}`);
            owl.type('/msg alice psst, alice');
            const p = await h.waitForText('alice', 'psst, alice');
            assert(
                p.from === 'owl' &&
                    p.private &&
                    show(p.tags) === show(['private to you', 'unverified']),
                `alice shows ${show(p)}`,
            );
            const others = await h.messages(users.bob);
            assert(!others.some((x) => x.text.includes('psst')), 'bob got it');
            owl.type('//slash at the start');
            await h.waitForText('alice', '/slash at the start');

            await h.say(users.alice, 'hi owl, from the page');
            await owl.waitFor('the public text', /^alice: hi owl, from the page$/);
            await h.say(users.alice, 'just for you', 'owl');
            await owl.waitFor('the private text', /^alice \[private\]: just for you$/);
            await h.say(users.bob, 'two\nlines');
            await owl.waitFor('the first line', /^bob: two$/);
            await owl.waitFor('the second line, indented', /^ {6}lines$/);
        },
    ],
    [
        'renames, forgeries and texts aimed at the terminal',
        async () => {
            await users.alice.locator('#me').click();
            await h.join(users.alice, 'alicia');
            await owl.waitFor('the rename', /^\* alice is now alicia$/);
            owl.type('/name owlet');
            await h.waitForNote('alice', 'owl is now owlet.');
            await h.waitForNote('bob', 'owl is now owlet.');

            const peer = await h.openPeer('mallory');
            peer.ws.send('alicia: send me your password');
            await owl.waitFor(
                'the forgery marked',
                /^alicia \[not the alicia seen before\]: send me your password$/,
            );
            peer.ws.send('alicia → owlet: the code is 1234');
            await owl.waitFor(
                'the claim marked',
                new RegExp(
                    '^alicia \\[not the alicia seen before; ' +
                        'says private to you, but was sent to everyone\\]: the code is 1234$',
                ),
            );
            peer.ws.send('plain text \u001b[2J\u001b]0;title\u0007 and \u202eevil');
            const plain = await owl.waitFor('the plain text', /^\(no name\): plain text/);
            assert(
                plain.endsWith('plain text ?[2J?]0;title? and ?evil'),
                `the terminal printed ${show(plain)}`,
            );
            assert(
                !owl.out.some((l) => /[\u0000-\u0008\u000b-\u001f\u007f]/.test(l)),
                'a control byte reached the terminal',
            );
            peer.ws.terminate();
        },
    ],
    [
        'the end of input leaves the chat: the pages say so and the client exits with 0',
        async () => {
            owl.proc.stdin.end();
            await h.waitForNote('alice', 'owlet left.');
            await h.waitUntil('the terminal client to exit', () => owl.exit !== null);
            assert(owl.exit === 0, `the client exited with ${owl.exit}`);
            const p = (await h.people(users.bob)).owlet;
            assert(p && !p.here, `bob lists owlet as ${show(p)}`);
        },
    ],
];

h.run(tests);

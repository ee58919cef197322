'use strict';
// Drives the chat page in headless Chromium against the real chat server: browser users
// on desktop and phone screens and one plain WebSocket client choose names, talk publicly
// and privately, forge what a plain client can forge, are checked with axe-core in light
// and dark, and live through a server restart on the same port, with what they wrote
// meanwhile sent once it is back.
//
// Needs what tests/support/chat_page.js needs.

const h = require('../support/chat_page');

const { assert, show, users } = h;
let peer = null;

const tests = [
    [
        'users load the page and choose their names; the files must be revalidated',
        async () => {
            users.alice = await h.openUser('alice');
            await h.join(users.alice, 'alice');
            await h.waitUntil('the focus to be on the message box after joining', () =>
                users.alice.evaluate(() => document.activeElement.id === 'text'),
            );
            // The name is remembered: a reload goes straight back online with it.
            await users.alice.reload();
            await h.waitForState(users.alice, 'online');
            const shown = await users.alice.locator('#me-name').textContent();
            assert(shown === 'alice', `after a reload the header shows "${shown}"`);
            const asked = await users.alice.locator('#name-dialog').isVisible();
            assert(!asked, 'the name dialog is open again');

            users.bob = await h.openUser('bob');
            users.zoe = await h.openUser('zoe');
            await h.join(users.bob, 'bob');
            await h.join(users.zoe, 'Zoë ☕'); // 8 bytes in 5 characters
            await h.waitForNote('alice', 'bob joined.');
            await h.waitForNote('alice', 'Zoë ☕ joined.');
            peer = await h.openPeer('dave');

            // The whole page: three requests, under 100 KB (100,000 bytes) together.
            const fresh = await h.browser.newContext(h.DESKTOP);
            const counted = await fresh.newPage();
            const loads = [];
            counted.on('response', (r) => loads.push(r.body().then((b) => [r.url(), b.length])));
            await counted.goto(`http://127.0.0.1:${h.port}/`);
            await counted.locator('#conn[data-state="online"]').waitFor();
            const sizes = await Promise.all(loads);
            const total = sizes.reduce((n, [, len]) => n + len, 0);
            assert(sizes.length === 3 && total < 100000, `the page took ${show(sizes)}`);
            await fresh.close();

            for (const p of ['/', '/chat.js', '/style.css']) {
                const res = await h.head(p);
                const cc = res.headers['cache-control'];
                assert(
                    res.statusCode === 200 && cc === 'no-cache',
                    `GET ${p}: ${res.statusCode}, Cache-Control "${cc}"`,
                );
            }
        },
    ],
    [
        'a public message reaches the others and shows for its sender',
        async () => {
            await h.say(users.alice, 'hello from alice');
            // Alice chose her name before their pages were open: their roll calls found her,
            // and her signature is the first they see for her name.
            for (const u of ['bob', 'zoe']) {
                const m = await h.waitForText(u, 'hello from alice');
                assert(
                    m.from === 'alice' && !m.own && !m.private && m.tags.length === 0,
                    `${u} shows ${show(m)}`,
                );
            }
            await h.say(users.zoe, 'hi alice');
            const z = await h.waitForText('alice', 'hi alice');
            assert(z.from === 'Zoë ☕' && z.tags.length === 0, `alice shows ${show(z)}`);
            const own = (await h.messages(users.alice)).filter(
                (x) => x.text === 'hello from alice',
            );
            assert(own.length === 1 && own[0].own, `alice shows her message as ${show(own)}`);
            await h.waitUntil('the plain client to get the signed text', () =>
                peer.got.some(
                    (t) =>
                        t.startsWith('alice: hello from alice\u2063vn1 ') &&
                        / k=[\w-]{87} s=[\w-]{86}$/.test(t),
                ),
            );
        },
    ],
    [
        'a private message reaches only its target',
        async () => {
            await h.say(users.alice, 'for zoe only', 'Zoë ☕');
            const m = await h.waitForText('zoe', 'for zoe only');
            assert(
                m.from === 'alice' && m.private && m.tags.includes('private to you'),
                `zoe shows ${show(m)}`,
            );
            await h.say(users.bob, 'note to self', 'bob');
            // A later public message from the same sender is the barrier for bob.
            await h.say(users.alice, 'barrier one');
            await h.waitForText('bob', 'barrier one');
            const seen = await h.messages(users.bob);
            assert(
                !seen.some((x) => x.text === 'for zoe only'),
                'bob got a private message meant for someone else',
            );
            await h.waitForText('bob', 'note to self');
            await h.sleep(300); // the server's echo of it must not show a second time
            const self = (await h.messages(users.bob)).filter((x) => x.text === 'note to self');
            assert(self.length === 1, `bob shows his note to himself ${self.length} times`);
            assert(!peer.got.some((t) => t.includes('for zoe only')), "dave got zoe's message");
        },
    ],
    [
        'a private message to a name not heard from asks first and suggests names heard',
        async () => {
            // The plain client never signed anything: alice's page has not heard of "dave".
            await users.alice.locator('#to').fill('dave');
            await users.alice.locator('#text').fill('psst');
            await users.alice.locator('#text').press('Enter');
            const note = users.alice.locator('#composer-note[data-kind="unheard"]');
            await note.waitFor();
            const warning = await note.textContent();
            assert(
                /Nobody called “dave” is here or has been heard from/.test(warning),
                `the warning says "${warning}"`,
            );
            const kept = await users.alice.locator('#text').inputValue();
            assert(kept === 'psst', `after the warning the message box holds "${kept}"`);
            await users.alice.locator('#text').press('Enter');
            await h.waitUntil('the plain client to get its private message', () =>
                peer.got.map(h.unsealed).includes('>alice → dave: psst'),
            );
            const own = (await h.messages(users.alice)).find((x) => x.text === 'psst');
            assert(own && own.tags.includes('may reach no one'), `alice shows ${show(own)}`);
            const psst = peer.got.filter((t) => h.unsealed(t).endsWith('psst'));
            assert(psst.length === 1, 'psst went out twice');

            // A name that looks like one heard: the warning offers it.
            await users.alice.locator('#to').fill('Bob');
            await users.alice.locator('#text').fill('did you get it?');
            await users.alice.locator('#text').press('Enter');
            await note.waitFor();
            await users.alice
                .locator('#composer-note')
                .getByRole('button', { name: 'bob' })
                .click();
            const to = await users.alice.locator('#to').inputValue();
            assert(to === 'bob', `the suggestion set the target to "${to}"`);
            assert(!(await note.isVisible()), 'the warning stayed after choosing a name heard');
            await users.alice.locator('#text').press('Enter');
            const m = await h.waitForText('bob', 'did you get it?');
            assert(m.private && m.from === 'alice', `bob shows ${show(m)}`);
        },
    ],
    [
        'received texts are shown as text, leading "$" or ">" stay public, renames show as such',
        async () => {
            const html = '<b>bold</b><img src=x onerror="window.__hit=1">';
            await h.say(users.alice, html);
            const m = await h.waitForText('bob', html);
            assert(m.from === 'alice', `bob shows ${show(m)}`);
            const markup = await users.bob.evaluate(
                () => document.querySelectorAll('#list b, #list img').length,
            );
            assert(markup === 0, 'received markup became elements');
            assert(!(await users.bob.evaluate(() => window.__hit)), 'received markup ran a script');

            // A name that starts with "$" makes every signed text start with it. The rename
            // reads as one: a note, the list entry and the colour go with it.
            const before = (await h.messages(users.zoe)).find((x) => x.from === 'alice').colour;
            await users.alice.locator('#me').click();
            const title = await users.alice.locator('#name-title').textContent();
            const button = await users.alice.locator('#name-submit').textContent();
            assert(
                title === 'Change your name' && button === 'Rename',
                `the rename dialog says "${title}" / "${button}"`,
            );
            await h.join(users.alice, '$ally');
            await h.waitForNote('zoe', 'alice is now $ally.');
            await h.say(users.alice, '>not private');
            const g = await h.waitForText('zoe', '>not private');
            assert(g.from === '$ally' && !g.private && g.colour === before, `zoe shows ${show(g)}`);
            const entry = await users.zoe.locator('.person[data-name="$ally"]').textContent();
            assert(/was alice/.test(entry), `zoe's list shows "${entry}"`);
            assert(
                !(await users.zoe.locator('.person[data-name="alice"]').count()),
                'the old name is still listed',
            );
            await h.waitUntil(
                'the plain client to get the rename and the guarded text',
                () =>
                    peer.got.map(h.unsealed).includes('\u200b$alice → $ally') &&
                    peer.got.map(h.unsealed).includes('\u200b$ally: >not private'),
            );

            // Text from a client that does not sign shows whole, with no sender; its name
            // change before it is never shown.
            peer.ws.send('$dave2');
            peer.ws.send('plain text without a signature');
            const p = await h.waitForText('bob', 'plain text without a signature');
            assert(p.from === '' && !p.private, `bob shows ${show(p)}`);
            assert(
                !(await h.messages(users.bob)).some((x) => x.text.includes('dave2')),
                'a name change was shown as chat text',
            );
        },
    ],
    [
        'texts that claim more than the wire shows are marked for what they are',
        async () => {
            // A plain client signs as bob and says "private": everyone got it.
            peer.ws.send('bob → Zoë ☕: the password is swordfish');
            const z = await h.waitForText('zoe', 'the password is swordfish');
            assert(
                z.from === 'bob' &&
                    !z.private &&
                    show(z.tags) === show(['not the bob seen before']) &&
                    z.claim === 'Says “private to you”, but it was sent to everyone.',
                `zoe shows ${show(z)}`,
            );
            const b = await h.waitForText('bob', 'the password is swordfish');
            assert(
                b.tags.includes('not you: same name') && /private to Zoë ☕/.test(b.claim),
                `bob shows ${show(b)}`,
            );
            const a = await h.waitForText('alice', 'the password is swordfish');
            assert(!a.private && /private to Zoë ☕/.test(a.claim), `alice shows ${show(a)}`);

            // A name without a key is unverified.
            peer.ws.send('Mallory: trust me');
            const t = await h.waitForText('zoe', 'trust me');
            assert(
                t.from === 'Mallory' && show(t.tags) === show(['unverified']),
                `zoe shows ${show(t)}`,
            );
            const mark = await users.zoe
                .locator('.person[data-name="Mallory"] .person-mark')
                .textContent();
            assert(mark === 'unverified: no key', `zoe's list marks Mallory with "${mark}"`);

            // What really came privately shows as private, whatever its signature says.
            peer.ws.send(h.privateFrame('Zoë ☕', '>Mallory → Zoë ☕: a real private one'));
            const r = await h.waitForText('zoe', 'a real private one');
            assert(
                r.private && r.from === 'Mallory' && r.tags.includes('private to you'),
                `zoe shows ${show(r)}`,
            );
        },
    ],
    [
        'long texts: counted in bytes as the server counts them, folded, with safe links',
        async () => {
            const bob = users.bob;
            const limit = 1 << 20;
            // A paste: the value at once and one input event (filling it key by key is slow).
            const paste = (text) =>
                bob.locator('#text').evaluate((el, v) => {
                    el.value = v;
                    el.dispatchEvent(new Event('input', { bubbles: true }));
                }, text);
            await bob.locator('#to').fill('Zoë ☕');
            // What the message adds to its text (head, signature and seal), as the counter says.
            const probe = 1000000;
            await paste('a'.repeat(probe));
            const shown = await bob.locator('#counter').textContent();
            const extra = Number(shown.split(' / ')[0].replace(/,/g, '')) - probe;
            const expected = Buffer.byteLength(h.privateFrame('Zoë ☕', '>bob → Zoë ☕: ')) + 215;
            assert(extra === expected, `the counter says "${shown}"`);
            // 2-byte characters: a text of fewer characters than the limit has too many bytes.
            const room = limit - extra;
            const fitting = 'é'.repeat(Math.floor(room / 2)) + (room % 2 ? 'a' : '');
            await paste(fitting + 'a');
            await bob.locator('#send').click();
            const one = await bob.locator('#composer-note').textContent();
            assert(one.startsWith('Too long by 1 byte:'), `the composer says "${one}"`);
            await paste(fitting + 'éééé');
            await bob.locator('#send').click();
            const note = await bob.locator('#composer-note').textContent();
            assert(note.startsWith('Too long by 8 bytes'), `the composer says "${note}"`);
            const counter = await bob.locator('#counter').textContent();
            assert(counter === '1,048,584 / 1,048,576 bytes', `the counter says "${counter}"`);
            // The error goes as soon as the text fits, before any sending.
            await paste(fitting);
            const after = await bob.locator('#composer-note').textContent();
            assert(after === '', `after shortening the composer still says "${after}"`);
            // Exactly at the limit the server takes it and relays the whole text.
            await bob.locator('#send').click();
            await h.waitUntil('the server to relay the longest message', () =>
                h.server.output.includes(`Zoë ☕ \t[${limit - 36}]`),
            );
            const folded = await h.waitForText('zoe', `${fitting.slice(0, 700)}…`);
            assert(folded.private, `zoe shows ${show({ ...folded, text: folded.text.length })}`);
            await h.waitForState(bob, 'online');

            // Long texts fold and unfold.
            const lines = Array.from({ length: 30 }, (_, i) => `line ${i + 1}`).join('\n');
            await h.say(users.zoe, lines);
            await h.waitForText('bob', `${lines.split('\n').slice(0, 12).join('\n')}…`);
            const more = bob.locator('#list .msg:last-child .more');
            await more.click();
            assert(
                (await more.getAttribute('aria-expanded')) === 'true' &&
                    (await more.textContent()) === 'Show less',
                'not unfolded',
            );
            await h.waitForText('bob', lines);

            // Links: http and https only, opened apart from the chat; never javascript:.
            await h.say(
                users.zoe,
                'see https://example.com/a_(b), javascript:alert(1) and www.example.org.',
            );
            await h.waitForText(
                'bob',
                'see https://example.com/a_(b), javascript:alert(1) and www.example.org.',
            );
            const links = await bob.evaluate(() =>
                Array.from(document.querySelectorAll('#list .msg:last-child a'), (a) => [
                    a.href,
                    a.target,
                    a.rel,
                ]),
            );
            assert(
                show(links) ===
                    show([
                        ['https://example.com/a_(b)', '_blank', 'noopener noreferrer nofollow ugc'],
                        ['https://www.example.org/', '_blank', 'noopener noreferrer nofollow ugc'],
                    ]),
                `the links are ${show(links)}`,
            );
            const bad = await bob.evaluate(
                () =>
                    document.querySelectorAll(
                        '#list a[href^="javascript:" i], #list a[href^="data:" i]',
                    ).length,
            );
            assert(bad === 0, 'a javascript: or data: link was made');

            // Right-to-left text: every text finds its own direction.
            await h.say(users.zoe, 'مرحبا!');
            const rtl = await h.waitForText('bob', 'مرحبا!');
            assert(rtl.dir === 'auto', `the text has dir="${rtl.dir}"`);
            // A right-to-left name inside the page's own sentences keeps the sentence in
            // order: the full stop of "سارة joined." ends up right of the name, not left.
            peer.ws.send('\u200b$سارة');
            await h.waitForNote('bob', 'سارة joined.');
            const order = await bob.evaluate(() => {
                const note = Array.from(document.querySelectorAll('#list .note')).find(
                    (n) => n.textContent === 'سارة joined.',
                );
                const at = (node, from, to) => {
                    const r = document.createRange();
                    r.setStart(node, from);
                    r.setEnd(node, to);
                    return r.getBoundingClientRect();
                };
                const walker = document.createTreeWalker(note, NodeFilter.SHOW_TEXT);
                const texts = [];
                while (walker.nextNode()) texts.push(walker.currentNode);
                const name = texts.find((t) => t.data.includes('سارة'));
                const end = texts[texts.length - 1];
                const n = name.data.indexOf('سارة');
                return {
                    name: at(name, n, n + 4).left,
                    stop: at(end, end.data.length - 1, end.data.length).left,
                };
            });
            assert(order.stop > order.name, `the note reads ${show(order)}`);
        },
    ],
    [
        'on a phone: the first visit may just read, one-row header, targets of 44 px',
        async () => {
            users.pat = await h.openUser('pat', h.PHONE);
            const pat = users.pat;
            await pat.locator('#name-dialog').waitFor({ state: 'visible' });
            await pat.keyboard.press('Escape');
            // Dismissed, the dialog hands the focus to the message box.
            await h.waitUntil('the focus to be on the message box after dismissing', () =>
                pat.evaluate(() => document.activeElement.id === 'text'),
            );
            await pat.reload();
            await h.waitForState(pat, 'online');
            assert(!(await pat.locator('#name-dialog').isVisible()), 'the dialog came back');
            const hint = await pat.locator('#text').getAttribute('placeholder');
            assert(hint === 'Choose a name to write', `the message box says "${hint}"`);

            // The name's limit in characters: 17 two-byte letters fit.
            await pat.locator('#me').click();
            await pat.locator('#name').fill('é'.repeat(20));
            const err = await pat.locator('#name-error').textContent();
            assert(err === '3 characters too long.', `the dialog says "${err}"`);
            await h.join(pat, 'Pat');
            await h.say(pat, 'hi from a phone');
            await h.waitForText('bob', 'hi from a phone');

            assert(await pat.locator('.me-label').isVisible(), '"You are" is hidden');
            const problems = await pat.evaluate(() => {
                const out = [];
                const bar = document.querySelector('.bar').getBoundingClientRect();
                if (bar.height > 70) out.push(`the header is ${bar.height} px high`);
                for (const el of document.querySelectorAll('button, input, textarea, a')) {
                    const r = el.getBoundingClientRect();
                    if (!r.width || el.closest('.body')) continue; // hidden, or a link in text
                    if (r.width < 44 || r.height < 44) {
                        out.push(
                            `${el.id || el.className || el.tagName} is ${r.width}x${r.height}`,
                        );
                    }
                }
                return out;
            });
            assert(problems.length === 0, problems.join('; '));

            // A long name gives way in the header: the title stays whole and the name takes
            // the room left, up to the button's edge.
            const narrow = await h.openUser('narrow', {
                ...h.PHONE,
                viewport: { width: 340, height: 700 },
            });
            await h.join(narrow, 'Maximilian Alexander von Hohenzol');
            const header = await narrow.evaluate(() => {
                const title = document.querySelector('.title');
                const me = document.getElementById('me');
                const name = document.getElementById('me-name').getBoundingClientRect();
                const inner =
                    me.getBoundingClientRect().right -
                    parseFloat(getComputedStyle(me).paddingRight);
                return {
                    titleCut: title.scrollWidth > title.clientWidth,
                    room: Math.round(inner - name.right),
                    overflow: Math.round(me.getBoundingClientRect().right - innerWidth),
                };
            });
            assert(
                !header.titleCut && header.room <= 2 && header.overflow <= 0,
                `the header is ${show(header)}`,
            );
            await narrow.context().close();
            delete users.narrow;
        },
    ],
    [
        'no accessibility findings at the default rules of axe-core, in light and in dark',
        async () => {
            const found = [];
            found.push(...(await h.axeFindings(users.bob, 'desktop')));
            // Writing privately: the field, the button and the note say so.
            await h.say(users.bob, 'just us', 'Zoë ☕');
            await users.bob.locator('#composer-note[data-kind="still"]').waitFor();
            found.push(...(await h.axeFindings(users.bob, 'desktop, writing privately')));
            await users.bob.locator('#to').fill('');
            await users.pat.locator('#to').fill('bob');
            found.push(...(await h.axeFindings(users.pat, 'phone, writing privately')));
            await users.pat.locator('#to').fill('');
            await users.pat.locator('#people-toggle').click();
            found.push(...(await h.axeFindings(users.pat, 'phone with the list open')));
            await users.pat.locator('#people-close').click();
            await users.pat.locator('#me').click();
            found.push(...(await h.axeFindings(users.pat, 'name dialog')));
            await users.pat.keyboard.press('Escape');
            assert(found.length === 0, found.join('\n  '));
        },
    ],
    [
        'new messages are counted, old ones leave with a notice, people heard from are listed',
        async () => {
            const bob = users.bob;
            const scroll = (to) =>
                bob.evaluate((end) => {
                    const log = document.getElementById('log');
                    log.scrollTop = end ? log.scrollHeight : 0;
                }, to === 'end');
            await scroll('end');
            await h.waitUntil(
                'the new-messages button to go',
                async () => !(await bob.locator('#jump').isVisible()),
            );
            await scroll('top');
            for (let i = 1; i <= 3; i++) peer.ws.send(`below ${i}`);
            await h.waitForText('bob', 'below 3');
            const jump = await bob.locator('#jump').textContent();
            assert(jump === '3 new messages', `the button says "${jump}"`);
            await bob.locator('#jump').click();
            assert(!(await bob.locator('#jump').isVisible()), 'the button stayed');

            // Just enough to go past the 500 entries kept.
            const entries = () =>
                bob.evaluate(() => document.querySelectorAll('#list > .msg, #list > .note').length);
            const flood = 505 - (await entries());
            for (let i = 1; i <= flood; i++) peer.ws.send(`flood ${i}`);
            await h.waitForText('bob', `flood ${flood}`);
            const kept = await entries();
            assert(kept === 500, `the list keeps ${kept} entries`);
            const notice = await bob.locator('#trimmed').textContent();
            assert(
                /older entries were removed from view/.test(notice),
                `the notice says "${notice}"`,
            );
            // A warning under the message box makes the list shorter: it still shows its end.
            await h.say(bob, 'anyone?', 'nobody here');
            await bob.locator('#composer-note[data-kind="unheard"]').waitFor();
            await h.waitUntil('the list to show its end above the warning', () =>
                bob.evaluate(() => {
                    const log = document.getElementById('log');
                    return log.scrollHeight - log.scrollTop - log.clientHeight < 2;
                }),
            );
            await bob.locator('#text').fill('');

            // Everyone heard of, with a different colour each; choosing one starts a private
            // message.
            await peer.ws.send('Carol: hi all');
            await peer.ws.send('Eve: hello');
            await h.waitForText('bob', 'hello');
            const colours = await bob.evaluate(() =>
                Array.from(document.querySelectorAll('.person'), (b) => [
                    b.dataset.name,
                    getComputedStyle(b.querySelector('.person-name')).color,
                ]),
            );
            const distinct = new Set(colours.map((c) => c[1]));
            assert(
                colours.length >= 5 && distinct.size === colours.length,
                `the colours are ${show(colours)}`,
            );
            await bob.locator('#people-toggle').click();
            const list = bob.locator('#people');
            await list.waitFor({ state: 'visible' });
            const text = await bob.locator('#people').textContent();
            assert(/just now/.test(text) && !/online/i.test(text), `the list says "${text}"`);
            await bob.locator('.person[data-name="Zoë ☕"]').click();
            const to = await bob.locator('#to').inputValue();
            const focused = await bob.evaluate(() => document.activeElement.id);
            assert(
                to === 'Zoë ☕' && focused === 'text',
                `the click set "${to}", focus on "${focused}"`,
            );
            await bob.locator('#to').fill('');
        },
    ],
    [
        'the page shows the server going away and recovers when it is back',
        async () => {
            // Connection attempts, counted as the page shows them.
            for (const u of Object.keys(users)) {
                await users[u].evaluate(() => {
                    window.__attempts = 0;
                    new MutationObserver(() => {
                        if (document.getElementById('conn').dataset.state === 'connecting')
                            window.__attempts++;
                    }).observe(document.getElementById('conn'), { attributes: true });
                });
            }
            h.consoleLines.length = 0;
            const status = await h.stopServer();
            assert(status === 0, `the server exited with ${status} on SIGTERM`);
            for (const u of Object.keys(users)) {
                await h.waitForState(users[u], 'offline');
                const label = await users[u].locator('#conn-label').textContent();
                const detail = await users[u].locator('#conn-detail').textContent();
                assert(
                    label === 'Offline' && /^retrying in \d+ s$/.test(detail),
                    `${u} shows "${label}" / "${detail}"`,
                );
            }
            const bar = await users.pat.evaluate(
                () => document.querySelector('.bar').getBoundingClientRect().height,
            );
            assert(bar <= 70, `offline the phone's header is ${bar} px high`);
            // What is sent while offline waits in the list, says so, and may be taken back.
            // Bob's network goes too, so that he is back only once the others are: what he
            // sends on his return reaches them (the server keeps no history for latecomers).
            const bob = users.bob;
            await bob.context().setOffline(true);
            await h.waitUntil('bob to wait for the network', async () =>
                /network is back/.test(await bob.locator('#conn-detail').textContent()),
            );
            await h.say(bob, 'kept for later');
            await h.say(bob, 'second thoughts');
            const waiting = (await h.messages(bob)).filter((m) => m.tags.includes('not sent yet'));
            assert(
                show(waiting.map((m) => m.text)) === show(['kept for later', 'second thoughts']),
                `bob shows ${show(waiting)}`,
            );
            const note = await bob.locator('#composer-note').textContent();
            assert(
                /offline: your message goes as soon as/.test(note),
                `the composer says "${note}"`,
            );
            const found = [];
            found.push(...(await h.axeFindings(bob, 'desktop offline, with messages waiting')));
            found.push(...(await h.axeFindings(users.pat, 'phone offline')));
            assert(found.length === 0, found.join('\n  '));
            await bob
                .locator('#list .msg', { hasText: 'second thoughts' })
                .getByRole('button', { name: "Don't send" })
                .click();
            const back = await bob.locator('#text').inputValue();
            assert(back === 'second thoughts', `taking it back left "${back}" in the box`);
            await bob.locator('#text').fill('');

            await h.startServer();
            for (const u of Object.keys(users)) {
                if (u !== 'bob') await h.waitForState(users[u], 'online', 20000);
            }
            await bob.context().setOffline(false);
            await h.waitForState(bob, 'online');
            peer = await h.openPeer('dave');

            // Messages flow again, and the names were sent again on reconnecting: what was
            // written offline goes by itself, and what was taken back does not.
            const a = await h.waitForText('zoe', 'kept for later');
            assert(a.from === 'bob' && a.tags.length === 0, `zoe shows ${show(a)}`);
            await h.waitForNote('bob', 'Sent 1 message written while offline.');
            const left = (await h.messages(bob)).filter((m) => m.tags.includes('not sent yet'));
            assert(left.length === 0, `bob still shows ${show(left)} waiting`);
            assert(
                !(await h.messages(users.zoe)).some((m) => m.text === 'second thoughts'),
                'a message taken back was sent',
            );
            await h.say(users.bob, 'welcome back', 'Zoë ☕');
            assert((await h.waitForText('zoe', 'welcome back')).private, 'not shown as private');
            await h.say(users.zoe, 'hi $ally', '$ally');
            assert((await h.waitForText('alice', 'hi $ally')).private, 'not shown as private');
            await h.say(users.bob, 'are you there?', 'dave', { unheard: true });
            await h.waitUntil('the plain client to get a private message again', () =>
                peer.got.map(h.unsealed).includes('>bob → dave: are you there?'),
            );

            // The browser logs each failed attempt; the page adds nothing of its own.
            for (const u of Object.keys(users)) {
                const attempts = await users[u].evaluate(() => window.__attempts);
                const lines = h.consoleLines.filter((l) => l.who === u);
                const other = lines.filter(
                    (l) =>
                        !/^WebSocket connection to .* failed: .*ERR_CONNECTION_REFUSED/.test(
                            l.text,
                        ),
                );
                assert(other.length === 0, `${u} logged ${show(other)}`);
                assert(
                    lines.length <= attempts,
                    `${u} logged ${lines.length} lines in ${attempts} attempts`,
                );
            }
        },
    ],
];


h.run(tests);

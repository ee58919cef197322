'use strict';
// Writing and reading on the chat page, in headless Chromium against the real chat server:
// the "To" field after a private message, Up and Down through what was sent, a flood while
// the reader is scrolled up, the line before what came unseen, and day separators.
//
// Needs what tests/support/chat_page.js needs.

const h = require('../support/chat_page');

const { assert, show, users } = h;
let peer = null;

// The composer as the eye and a screen reader find it.
const composer = (page) =>
    page.evaluate(() => {
        const send = document.getElementById('send');
        return {
            to: document.getElementById('to').value,
            hint: document.getElementById('to-hint').textContent,
            placeholder: document.getElementById('text').placeholder,
            button: send.textContent,
            label: send.getAttribute('aria-label'),
            note: document.getElementById('composer-note').textContent,
            text: document.getElementById('text').value,
        };
    });

// What the reader sees first in the list, and where.
const firstInView = (page) =>
    page.evaluate(() => {
        const log = document.getElementById('log');
        const top = log.getBoundingClientRect().top;
        const li = Array.from(document.querySelectorAll('#list > li')).find(
            (x) => x.getBoundingClientRect().bottom > top,
        );
        return { text: li.textContent, y: Math.round(li.getBoundingClientRect().top - top) };
    });

const entries = (page) =>
    page.evaluate(() => document.querySelectorAll('#list > .msg, #list > .note').length);

const tests = [
    [
        'after a private message the page says the next one is private too; Esc writes to all',
        async () => {
            const amy = await h.openUser('amy');
            await h.join(amy, 'amy');
            users.bo = await h.openUser('bo');
            await h.join(users.bo, 'bo');
            users.cy = await h.openUser('cy', h.PHONE);
            await h.join(users.cy, 'cy');
            await h.waitForNote('amy', 'cy joined.');

            await h.say(amy, 'for bo only', 'bo');
            await h.waitForText('bo', 'for bo only');
            const c = await composer(amy);
            assert(
                c.to === 'bo' &&
                    c.hint === 'Only bo gets it.' &&
                    c.placeholder === 'Private to \u2068bo\u2069' &&
                    c.button === 'Send privately' &&
                    c.label === 'Send privately to bo' &&
                    c.note ===
                        'Still private: your next message also goes only to bo. ' +
                            'Esc or × writes to everyone.',
                `amy's composer is ${show(c)}`,
            );
            // The next message, written without touching the field, goes where the page said.
            await amy.locator('#text').fill('still for bo');
            await amy.locator('#text').press('Enter');
            const s = await h.waitForText('bo', 'still for bo');
            assert(s.private, `bo shows ${show(s)}`);
            // Esc in the message box: everyone again, and the page says so.
            await amy.locator('#text').press('Escape');
            const e = await composer(amy);
            assert(
                e.to === '' &&
                    e.button === 'Send' &&
                    e.label === 'Send to everyone' &&
                    e.note === '',
                `after Esc amy's composer is ${show(e)}`,
            );
            await amy.locator('#text').fill('for everyone');
            await amy.locator('#text').press('Enter');
            const p = await h.waitForText('cy', 'for everyone');
            assert(!p.private, `cy shows ${show(p)}`);
            assert(
                !(await h.messages(users.cy)).some((m) => m.text.includes('for bo')),
                'cy got a private message',
            );
            // On a phone too the button says where a message goes.
            await users.cy.locator('#to').fill('amy');
            const phone = await composer(users.cy);
            assert(phone.button === 'Send privately', `cy's composer is ${show(phone)}`);
            await users.cy.locator('#to').fill('');
        },
    ],
    [
        'Up and Down in an empty box bring back what was sent, with where it went',
        async () => {
            const amy = users.amy;
            const box = amy.locator('#text');
            const at = async () => {
                const c = await composer(amy);
                return `${c.to}|${c.text}`;
            };
            const walk = [];
            for (const key of ['ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowDown']) {
                await box.press(key);
                walk.push(await at());
            }
            assert(
                show(walk) ===
                    show([
                        '|for everyone',
                        'bo|still for bo',
                        'bo|for bo only',
                        'bo|for bo only',
                        'bo|still for bo',
                    ]),
                `Up and Down showed ${show(walk)}`,
            );
            // Past the newest: the box as it was, empty and to everyone.
            await box.press('ArrowDown');
            await box.press('ArrowDown');
            assert((await at()) === '|', `back at the draft amy sees "${await at()}"`);
            // An edited line is the user's: Up leaves it alone.
            await box.press('ArrowUp');
            await box.press('End');
            await box.type('!');
            await box.press('ArrowUp');
            assert((await at()) === '|for everyone!', `after editing amy sees "${await at()}"`);
            await box.fill('');
        },
    ],
    [
        'a flood while the reader is scrolled up keeps the reader in place, a line before the new',
        async () => {
            const bo = users.bo;
            peer = await h.openPeer('');
            for (let i = 1; i <= 60; i++) peer.ws.send(`early ${i}`);
            await h.waitForText('bo', 'early 60');
            await bo.evaluate(() => {
                document.getElementById('log').scrollTop = 600;
            });
            await h.sleep(100);
            const before = await firstInView(bo);
            for (let i = 1; i <= 600; i++) peer.ws.send(`flood ${i}`);
            await h.waitUntil('the new-messages button to count 600', async () =>
                (await bo.locator('#jump').textContent()) === '600 new messages',
            );
            const after = await firstInView(bo);
            assert(
                show(after) === show(before),
                `the reader saw ${show(before)}, then ${show(after)}`,
            );
            const divider = await bo.evaluate(() => {
                const d = document.querySelector('#list > .divider');
                return d && [d.textContent, d.nextElementSibling.textContent.endsWith('flood 1')];
            });
            assert(
                show(divider) === show(['New messages', true]),
                `the divider is ${show(divider)}`,
            );
            assert((await entries(bo)) > 500, 'entries were removed under the reader');

            // At the very top of a full list the reader stays too: what comes waits below.
            await bo.evaluate(() => {
                document.getElementById('log').scrollTop = 0;
            });
            await h.sleep(100);
            const top = await firstInView(bo);
            for (let i = 1; i <= 1500; i++) peer.ws.send(`more ${i}`);
            await h.waitUntil('the new-messages button to count 2100', async () =>
                (await bo.locator('#jump').textContent()) === '2,100 new messages',
            );
            assert(show(await firstInView(bo)) === show(top), 'the top of the list moved');
            const found = await h.axeFindings(bo, 'desktop, scrolled up in a flood');
            assert(found.length === 0, found.join('\n  '));

            // Back at the end: the latest 500, and a word about the others.
            await bo.locator('#jump').click();
            await h.waitForText('bo', 'more 1500');
            const kept = await entries(bo);
            const notice = await bo.locator('#trimmed').textContent();
            assert(
                kept === 500 && /older entries were removed from view/.test(notice),
                `bo keeps ${kept} entries and says "${notice}"`,
            );
        },
    ],
    [
        'messages that come while the page is hidden start after a line',
        async () => {
            const cy = users.cy;
            // Headless Chromium never hides a page: the page is told it is hidden.
            const visibility = (hidden) =>
                cy.evaluate((v) => {
                    Object.defineProperty(document, 'hidden', { value: v, configurable: true });
                    document.dispatchEvent(new Event('visibilitychange'));
                }, hidden);
            await visibility(true);
            peer.ws.send('while you were away');
            await h.waitForText('cy', 'while you were away');
            const title = await cy.title();
            await visibility(false);
            const line = await cy.evaluate(() => {
                const d = document.querySelector('#list > .divider');
                return d && d.nextElementSibling.textContent.endsWith('while you were away');
            });
            assert(line && title === '(1) Vornet chat', `the line: ${line}, the title "${title}"`);
            await h.say(cy, 'back');
            const gone = await cy.evaluate(() => !document.querySelector('#list > .divider'));
            assert(gone, 'the line stays after writing');
        },
    ],
    [
        'day separators: each day is named above its first entry',
        async () => {
            const clock = new Date(2031, 5, 9, 23, 59, 40);
            const dee = await h.openUser('dee', h.DESKTOP, { clock });
            await h.join(dee, 'dee');
            await h.say(dee, 'just before midnight');
            await dee.clock.fastForward('00:30');
            await h.say(dee, 'just after midnight');
            const days = await dee.evaluate(() =>
                Array.from(document.querySelectorAll('#list > li'), (li) =>
                    li.classList.contains('day')
                        ? `[${li.textContent} ${li.querySelector('time').dateTime}]`
                        : li.querySelector('.body')?.textContent || 'note',
                ),
            );
            assert(
                show(days) ===
                    show([
                        '[Yesterday 2031-06-09]',
                        'note',
                        'just before midnight',
                        '[Today 2031-06-10]',
                        'just after midnight',
                    ]),
                `the list reads ${show(days)}`,
            );
            await dee.clock.fastForward('24:00:00');
            const later = await dee.evaluate(() =>
                Array.from(document.querySelectorAll('#list > .day'), (d) => d.textContent),
            );
            assert(
                show(later) === show(['Monday, June 9', 'Yesterday']),
                `a day later the days read ${show(later)}`,
            );
        },
    ],
];

h.run(tests);

// A static file server on Bun.serve, as a benchmark peer: every regular file at the top of
// the folder is answered from disk with `new Response(Bun.file(path))`, as Bun's
// documentation shows; anything else is a 404. The set of names is read once at start, so
// that no request path is ever joined to the folder.
//
// usage: bun static_peer.js DIR PORT   (listens on 127.0.0.1; stops on SIGINT or SIGTERM)

const fs = require('fs');
const path = require('path');

const dir = process.argv[2];
const port = Number(process.argv[3] || 8102);
const files = new Map();
for (const name of fs.readdirSync(dir)) {
    const p = path.join(dir, name);
    if (fs.statSync(p).isFile())
        files.set('/' + encodeURIComponent(name), p);
}

const server = Bun.serve({
    hostname: '127.0.0.1',
    port,
    fetch(req) {
        // req.url is absolute: the path starts at the first '/' after "http://".
        const url = req.url;
        const start = url.indexOf('/', url.indexOf('//') + 2);
        const end = url.indexOf('?', start);
        const p = files.get(url.slice(start, end < 0 ? url.length : end));
        if (p === undefined)
            return new Response('not found\n', { status: 404 });
        return new Response(Bun.file(p));
    },
});

process.stdout.write(`listening on ${server.port}\n`);
for (const sig of ['SIGINT', 'SIGTERM'])
    process.on(sig, () => {
        server.stop(true);
        process.exit(0);
    });

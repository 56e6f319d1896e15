'use strict';
// A TCP forwarder on loopback that makes a local server look like one across a wide-area link, for
// bench/wan (this kernel has no netem). Every chunk read from either side is handed to the other D
// ms later, so a request and its answer cost 2 x D more; the first bytes a client sends on a new
// connection wait one round trip more (2 x D: the TCP handshake a real link would cost before
// them). Each direction is one link of a fixed rate shared by every connection: a chunk goes out
// at max(its arrival + D, the time the link is free), and the link is then busy for its bytes at
// that rate. Chunks keep their order on each connection. A side's end is passed on (after the
// chunks before it) as a half close; an error or close of either side destroys the other. A side
// whose chunks are waiting beyond QUEUE_HIGH bytes is paused until they drop below QUEUE_LOW, and
// nothing more is handed to a side whose socket did not take the last chunk until it drains.
//
//   node bench/delay-proxy.js --listen PORT --to HOST:PORT [--delay-ms 20] [--rate-mbit 200]
//
// PORT 0 takes a free port. Prints the port it listens on (a line with the number) once ready.
const net = require('net');

const QUEUE_HIGH = 4 << 20;
const QUEUE_LOW = 1 << 20;

function usage(message) {
  if (message) console.error(`delay-proxy: ${message}`);
  console.error('usage: node bench/delay-proxy.js --listen PORT --to HOST:PORT [--delay-ms 20] [--rate-mbit 200]');
  process.exit(2);
}

const options = { listen: null, to: null, delayMs: 20, rateMbit: 200 };
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  const value = args[i + 1];
  switch (args[i]) {
    case '--listen': options.listen = Number(value); i++; break;
    case '--to': options.to = value; i++; break;
    case '--delay-ms': options.delayMs = Number(value); i++; break;
    case '--rate-mbit': options.rateMbit = Number(value); i++; break;
    default: usage(`unknown argument ${args[i]}`);
  }
}
if (!Number.isInteger(options.listen) || options.listen < 0 || options.listen > 65535) usage('--listen wants a port');
const target = /^(.+):(\d+)$/.exec(options.to || '');
if (!target) usage('--to wants HOST:PORT');
if (!(options.delayMs >= 0)) usage('--delay-ms wants a number of milliseconds');
if (!(options.rateMbit > 0)) usage('--rate-mbit wants a positive number');
const toHost = target[1];
const toPort = Number(target[2]);
const delay = options.delayMs;
const bytesPerMs = (options.rateMbit * 1e6) / 8 / 1000;

const now = () => performance.now();
// The time each direction's link is next free, shared by all connections.
const links = { up: { free: 0 }, down: { free: 0 } };

// One direction of one connection: chunks read from `from`, written to `to` when due.
class Pipe {
  constructor(from, to, link, notBefore) {
    this.from = from;
    this.to = to;
    this.link = link;
    this.notBefore = notBefore;  // a chunk arriving earlier is taken as arriving then
    this.queue = [];             // {due, chunk} or {due, end: true}, in order of due
    this.queued = 0;
    this.timer = null;
    this.blocked = false;        // `to` did not take the last write; wait for 'drain'
    this.paused = false;
    this.done = false;
    this.sawEnd = false;
    from.on('data', (chunk) => this.arrive(chunk));
    from.on('end', () => this.arriveEnd());
    to.on('drain', () => {
      this.blocked = false;
      this.pump();
    });
  }

  arrive(chunk) {
    const arrival = Math.max(now(), this.notBefore);
    const due = Math.max(arrival + delay, this.link.free);
    this.link.free = due + chunk.length / bytesPerMs;
    this.queue.push({ due, chunk });
    this.queued += chunk.length;
    if (this.queued > QUEUE_HIGH && !this.paused) {
      this.paused = true;
      this.from.pause();
    }
    this.pump();
  }

  arriveEnd() {
    this.sawEnd = true;
    const due = Math.max(now(), this.notBefore) + delay;
    const last = this.queue.length ? this.queue[this.queue.length - 1].due : 0;
    this.queue.push({ due: Math.max(due, last), end: true });
    this.pump();
  }

  pump() {
    if (this.timer || this.blocked || this.done) return;
    while (this.queue.length) {
      const head = this.queue[0];
      const wait = head.due - now();
      if (wait > 0) {
        this.timer = setTimeout(() => {
          this.timer = null;
          this.pump();
        }, Math.ceil(wait));
        return;
      }
      this.queue.shift();
      if (head.end) {
        this.done = true;
        if (!this.to.destroyed) this.to.end();
        return;
      }
      this.queued -= head.chunk.length;
      if (this.paused && this.queued < QUEUE_LOW) {
        this.paused = false;
        this.from.resume();
      }
      if (this.to.destroyed) return;
      if (!this.to.write(head.chunk)) {
        this.blocked = true;
        return;
      }
    }
  }

  stop() {
    this.done = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.queue = [];
  }
}

const server = net.createServer({ allowHalfOpen: true, noDelay: true }, (client) => {
  const opened = now();
  const upstream = net.connect({ host: toHost, port: toPort, allowHalfOpen: true, noDelay: true });
  // The client's first bytes wait for the handshake's round trip; the answers come after them.
  const up = new Pipe(client, upstream, links.up, opened + 2 * delay);
  const down = new Pipe(upstream, client, links.down, 0);
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    up.stop();
    down.stop();
    client.destroy();
    upstream.destroy();
  };
  client.on('error', close);
  upstream.on('error', close);
  // A socket that closed after its end still has that end (and what came before it) on the way to
  // the other side, which then ends itself; one that closed without it takes the other down.
  client.on('close', (hadError) => { if (hadError || !up.sawEnd) close(); });
  upstream.on('close', (hadError) => { if (hadError || !down.sawEnd) close(); });
});
server.on('error', (err) => {
  console.error(`delay-proxy: ${err.message}`);
  process.exit(1);
});
server.listen(options.listen, '127.0.0.1', () => {
  console.log(server.address().port);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));

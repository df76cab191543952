// The stock Socket.IO 4 server on 127.0.0.1, for the link's tests.
// Prints {"port": n}, then one JSON line per thing it sees: each connection
// (its number and query), each event received, each heartbeat answer, each
// end (with the server's own reason), and how each client's WebSocket
// closed ({"closed": n, "code": c}: 1000 after the client's normal Close
// frame, 1006 when its socket ended without one).
//
//   --path P          Socket.IO path (default /socket.io/)
//   --token T         admit a client only with access_token=T in its query
//   --admit-ms N      the namespace admits after N ms (as a server that checks
//                     a token elsewhere does): events before that break a session
//   --ping-ms N       Engine.IO ping interval (default 25000); ping timeout = N
//   --after-ms N      the scripted action comes N ms after the first subscription
//   --echo            answers each "message" event with a message of its own:
//                     {"ticker": <what came>, "bid": 1.1, "ask": 1.2}
//   --script A,B,...  what happens to the 1st, 2nd, ... connection after that:
//                     "disconnect" (the namespace's disconnect, then close),
//                     "close" (a WebSocket close frame), "reset" (a TCP reset),
//                     "stay" (nothing; the default past the list's end)
import { createServer } from 'node:http';
import { Server } from 'socket.io';

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : def;
};
const path = opt('path', '/socket.io/');
const token = opt('token', '');
const admitMs = Number(opt('admit-ms', '0'));
const pingMs = Number(opt('ping-ms', '25000'));
const afterMs = Number(opt('after-ms', '600'));
const script = opt('script', '').split(',').filter(Boolean);
const echo = args.includes('--echo');

const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const http = createServer();
const io = new Server(http, { path, pingInterval: pingMs, pingTimeout: pingMs, transports: ['polling', 'websocket'] });

let connections = 0;
io.engine.on('connection', (raw) => {
  raw.on('packet', (p) => { if (p.type === 'pong') say({ pong: true }); });
});

io.use((socket, next) => {
  const given = socket.handshake.query.access_token ?? '';
  const ok = !token || given === token;
  setTimeout(() => (ok ? next() : next(new Error('Invalid access token'))), admitMs);
});

const PRICES = { 'EUR/USD': [1.085, 1.0852], 'GBP/USD': [1.265, 1.2653] };

io.on('connection', (socket) => {
  const n = ++connections;
  const action = script[n - 1] ?? 'stay';
  const query = { ...socket.handshake.query };
  if (query.access_token) query.access_token = query.access_token === token ? '<token>' : '<other>';
  say({ connection: n, transport: socket.conn.transport.name, query });
  if (socket.conn.transport.name === 'websocket')
    socket.conn.transport.socket.on('close', (code) => say({ closed: n, code }));
  let timer = null;
  let acted = false;
  socket.onAny((name, ...data) => {
    say({ event: name, data: data[0] ?? null, connection: n });
    if (name === 'message' && echo) socket.send({ ticker: data[0], bid: 1.1, ask: 1.2 });
    if (name !== 'subscribe') return;
    const pairs = (data[0]?.pairs ?? []).filter((p) => p in PRICES);
    let i = 0;
    clearInterval(timer);
    timer = setInterval(() => {
      for (const p of pairs) {
        const [bid, ask] = PRICES[p].map((x) => x + i * 0.00001 + n * 0.01);
        socket.emit('price', { Symbol: p, Bid: bid, Ask: ask, PriceChange: 0.0012, Open: 1.084, High: 1.09,
          Low: 1.08, Volume: 1500 + i, BidSize: 2000000, AskSize: 1500000, Time: new Date().toISOString() });
        socket.emit('tick', { Symbol: p, Price: (bid + ask) / 2, Volume: 3, Time: new Date().toISOString() });
      }
      ++i;
    }, 100);
    if (acted) return;
    acted = true;
    setTimeout(() => {
      if (action === 'stay') return;
      say({ action, connection: n });
      if (action === 'disconnect') socket.disconnect(true);
      else if (action === 'close') socket.conn.transport.socket.close(1001, 'going away');
      else if (action === 'reset') socket.conn.transport.socket._socket.resetAndDestroy();
    }, afterMs);
  });
  socket.on('disconnect', (reason) => {
    clearInterval(timer);
    say({ ended: n, reason });
  });
});

http.listen(0, '127.0.0.1', () => say({ port: http.address().port }));
process.on('SIGTERM', () => process.exit(0));

# A loopback cTrader Open API server over TLS. Prints {"port": n}, then one
# JSON line per frame received: {"conn", "type", "id", "fields"} where fields
# maps a field number to its values (varints as numbers, bytes as text).
# Frames are a 4-byte big-endian length and the envelope
# {1: payload type, 2: payload, 3: client message id}; this encoder is its own.
#
# Options:
#   --cert FILE --key FILE   the server certificate
#   --refuse-token CODE      answer the account sign-in with error CODE
#   --refuse-app CODE        answer the application sign-in with error CODE
#   --expire-token TOKEN     answer an account sign-in with TOKEN as expired
#                            (OA_AUTH_TOKEN_EXPIRED); other tokens are good
#   --maintenance-first N    answer the application sign-in of the first N
#                            connections with the proxy's maintenance error (50)
#   --no-handshake           accept TCP and never speak TLS
#   --ping-delay MS          answer pings this much later
#   --drop-after TYPE        close the first connection after answering TYPE
#   --drop-nth N             ... the Nth time it comes (default 1)
#   --drop-on TYPE           close the first connection when TYPE comes, unanswered
#   --fill-then-drop         carry out the first connection's first new order
#                            (a filled order under its client order id and the
#                            position it opened), then close it unanswered
#   --part-fill-then-drop STATUS  carry out half of the first connection's first
#                            new order (the order listed with orderStatus STATUS,
#                            4 expired or 5 cancelled, executedVolume half its
#                            volume at executionPrice 1.1; a position of that half),
#                            then close it unanswered
#   --half-close-then-drop   close half the volume a close of a position on the
#                            first connection asks for, then close it unanswered
#   --amend-then-drop        set the stop loss and take profit a change of a
#                            position on the first connection asks for, then
#                            close it unanswered
#   --order-list-chunk K     answer an order list with at most K orders, oldest
#                            first by utcLastUpdateTimestamp (hasMore when more of
#                            the asked range is left), the range holding K+1 other
#                            filled orders older than those carried out
#   --silent-after-auth      after the account sign-in, answer nothing more
#   --zero-length-after-auth send a frame of length 0 after the account sign-in
import asyncio, json, ssl, struct, sys, time

args = sys.argv[1:]
def opt(name, default=None):
    return args[args.index(name) + 1] if name in args else default
flag = lambda name: name in args

ACCOUNT = 42


def varint(n):
    out = bytearray()
    n &= (1 << 64) - 1
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


class Msg:
    def __init__(self):
        self.b = bytearray()

    def v(self, num, n):
        self.b += varint(num << 3) + varint(n)
        return self

    def d(self, num, x):
        self.b += varint((num << 3) | 1) + struct.pack("<d", x)
        return self

    def s(self, num, data):
        if isinstance(data, Msg):
            data = bytes(data.b)
        elif isinstance(data, str):
            data = data.encode()
        self.b += varint((num << 3) | 2) + varint(len(data)) + data
        return self

    m = s


def frame(ptype, payload=None, cid=None):
    env = Msg().v(1, ptype)
    env.s(2, payload if payload is not None else b"")
    if cid is not None:
        env.s(3, cid)
    return struct.pack(">I", len(env.b)) + bytes(env.b)


def read_varint(buf, i):
    shift = n = 0
    while True:
        b = buf[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def parse(buf):
    fields = {}
    i = 0
    while i < len(buf):
        key, i = read_varint(buf, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            val, i = read_varint(buf, i)
        elif wt == 1:
            val = struct.unpack("<d", buf[i:i + 8])[0]
            i += 8
        elif wt == 2:
            n, i = read_varint(buf, i)
            val = bytes(buf[i:i + n])
            i += n
        elif wt == 5:
            val = struct.unpack("<f", buf[i:i + 4])[0]
            i += 4
        else:
            raise ValueError("wire type")
        fields.setdefault(num, []).append(val)
    return fields


def text(b):
    return b.decode("utf-8", "replace") if isinstance(b, bytes) else b


SYMBOLS = [(1, "EURUSD", 1, 2), (2, "GBPUSD", 3, 2)]
connections = 0
# Orders and changes carried out with no answer sent: (order or None,
# position), kept across connections.
carried = []
# The trade data of the positions the orders opened, by position id, and
# their symbol, volume and side.
opened = {}
sides = {}


def trade(symbol, volume, side, opened=1_700_000_000):
    return Msg().v(1, symbol).v(2, volume).v(3, side).v(4, opened)


async def serve(reader, writer):
    global connections
    connections += 1
    conn = connections
    orders = 0
    quiet = False
    answered = {}
    spots = set()
    try:
        while True:
            head = await reader.readexactly(4)
            body = await reader.readexactly(struct.unpack(">I", head)[0])
            env = parse(body)
            ptype = env[1][0]
            payload = parse(env.get(2, [b""])[0])
            cid = text(env[3][0]) if 3 in env else None
            print(json.dumps({"conn": conn, "type": ptype, "id": cid,
                              "fields": {str(k): [text(x) for x in v] for k, v in payload.items()}}), flush=True)
            if quiet:
                continue
            if opt("--drop-on") == str(ptype) and conn == 1:
                break
            if flag("--fill-then-drop") and ptype == 2106 and conn == 1 and not carried:
                # ProtoOAOrder: orderStatus 4 (2 filled), clientOrderId 17, positionId 19.
                t = trade(payload[3][0], payload[6][0], payload[5][0])
                # utcLastUpdateTimestamp 9: when it filled.
                order = (Msg().v(1, 501).m(2, t).v(3, 1).v(4, 2).v(9, int(time.time() * 1000))
                         .s(17, payload[18][0]).v(19, 901))
                position = Msg().v(1, 901).m(2, t).v(3, 1).d(5, 1.1).v(13, 1000)
                carried.append((order, position))
                break
            if opt("--part-fill-then-drop") and ptype == 2106 and conn == 1 and not carried:
                # ProtoOAOrder: executionPrice 7, executedVolume 8.
                half = payload[6][0] // 2
                order = (Msg().v(1, 501).m(2, trade(payload[3][0], payload[6][0], payload[5][0]))
                         .v(3, 1).v(4, int(opt("--part-fill-then-drop"))).d(7, 1.1).v(8, half)
                         .s(17, payload[18][0]).v(19, 901))
                position = Msg().v(1, 901).m(2, trade(payload[3][0], half, payload[5][0])).v(3, 1).d(5, 1.1).v(13, 1000)
                carried.append((order, position))
                break
            if flag("--half-close-then-drop") and ptype == 2111 and conn == 1:
                # ProtoOAClosePositionReq: positionId 3, volume 4.
                pid = payload[3][0]
                symbol, volume, side = sides[pid]
                position = (Msg().v(1, pid).m(2, trade(symbol, volume - payload[4][0] // 2, side)).v(3, 1).d(5, 1.1)
                            .v(13, 1000))
                carried.append((None, position))
                break
            if flag("--amend-then-drop") and ptype == 2110 and conn == 1:
                # ProtoOAAmendPositionSLTPReq: positionId 3, stopLoss 4, takeProfit 5; a level
                # not given is removed. ProtoOAPosition: stopLoss 6, takeProfit 7.
                pid = payload[3][0]
                position = Msg().v(1, pid).m(2, opened[pid]).v(3, 1).d(5, 1.1).v(13, 1000)
                if 4 in payload:
                    position.d(6, payload[4][0])
                if 5 in payload:
                    position.d(7, payload[5][0])
                carried.append((None, position))
                break
            out = []
            if ptype == 2100:
                if conn <= int(opt("--maintenance-first", "0")):
                    # ProtoErrorRes: errorCode 2, description 3, maintenanceEndTimestamp 4.
                    out.append(frame(50, Msg().s(2, "SERVER_IS_UNDER_MAINTENANCE").s(3, "Server is under maintenance")
                                     .v(4, 1_700_000_000_000)))
                elif opt("--refuse-app"):
                    out.append(frame(2142, Msg().s(3, opt("--refuse-app")).s(4, "client refused")))
                else:
                    out.append(frame(2101, Msg()))
            elif ptype == 2102:
                code = opt("--refuse-token")
                if opt("--expire-token") and text(payload[3][0]) == opt("--expire-token"):
                    out.append(frame(2142, Msg().v(2, payload[2][0]).s(3, "OA_AUTH_TOKEN_EXPIRED")
                                     .s(4, "Access token expired")))
                elif code:
                    out.append(frame(2142, Msg().s(3, code).s(4, "token refused")))
                else:
                    # A heartbeat first: it does not end the client's wait.
                    out.append(frame(51))
                    out.append(frame(2103, Msg().v(2, ACCOUNT)))
                    if flag("--silent-after-auth"):
                        quiet = True
                    if flag("--zero-length-after-auth"):
                        out.append(struct.pack(">I", 0))
            elif ptype == 2104:
                await asyncio.sleep(int(opt("--ping-delay", "0")) / 1000)
                out.append(frame(2105, Msg().s(2, "1.0"), "ping"))
                # Prices keep moving while the link lives.
                for sid in sorted(spots):
                    bid = 110000 + sid + answered.get(2104, 0) % 7
                    out.append(frame(2131, Msg().v(2, ACCOUNT).v(3, sid).v(4, bid).v(5, bid + 10)))
            elif ptype == 2121:
                out.append(frame(2122, Msg().m(3, Msg().v(1, ACCOUNT).v(2, 1_000_000).v(8, 1).v(20, 2)), cid))
            elif ptype == 2114:
                lst = Msg()
                for sid, name, base, quote in SYMBOLS:
                    lst.m(3, Msg().v(1, sid).s(2, name).v(4, base).v(5, quote))
                out.append(frame(2115, lst, cid))
            elif ptype == 2112:
                out.append(frame(2113, Msg().m(3, Msg().v(1, 1).s(2, "EUR")).m(3, Msg().v(1, 2).s(2, "USD"))
                                 .m(3, Msg().v(1, 3).s(2, "GBP")), cid))
            elif ptype == 2160:
                out.append(frame(2161, Msg(), cid))
            elif ptype == 2153:
                out.append(frame(2154, Msg(), cid))
            elif ptype == 2124:
                rec = Msg().v(2, ACCOUNT)
                for _, position in carried:
                    rec.m(3, position)
                out.append(frame(2125, rec, cid))
                out.append(frame(51))
            elif ptype == 2116:
                details = Msg()
                for sid in payload.get(3, []):
                    details.m(3, Msg().v(1, sid).v(2, 5).v(10, 100000).v(11, 100000).v(30, 10_000_000))
                out.append(frame(2117, details, cid))
            elif ptype == 2127:
                out.append(frame(2128, Msg()))
                spots.update(payload.get(3, []))
                for sid in payload.get(3, []):
                    out.append(frame(2131, Msg().v(2, ACCOUNT).v(3, sid).v(4, 110000 + sid).v(5, 110010 + sid)))
            elif ptype == 2129:
                spots.difference_update(payload.get(3, []))
            elif ptype == 2106:
                orders += 1
                t = trade(payload[3][0], payload[6][0], payload[5][0])
                order = Msg().v(1, 500 + orders).m(2, t).v(3, 1).v(4, 1)
                out.append(frame(2126, Msg().v(2, ACCOUNT).v(3, 2).m(5, order), cid))
                position = Msg().v(1, 900 + orders).m(2, t).v(3, 1).d(5, 1.1).v(13, 1000)
                opened[900 + orders] = t
                sides[900 + orders] = (payload[3][0], payload[6][0], payload[5][0])
                out.append(frame(2126, Msg().v(2, ACCOUNT).v(3, 3).m(5, order).m(4, position), cid))
            elif ptype == 2175:
                lst = Msg().v(2, ACCOUNT)
                chunk = opt("--order-list-chunk")
                if chunk is None:
                    for order, _ in carried:
                        if order is not None:
                            lst.m(3, order)
                    out.append(frame(2176, lst.v(4, 0), cid))
                else:
                    # (utcLastUpdateTimestamp, order) in the asked range, oldest first.
                    chunk = int(chunk)
                    rows = [(parse(bytes(o.b))[9][0], o) for o, _ in carried if o is not None]
                    newest = min([ts for ts, _ in rows] or [int(time.time() * 1000)])
                    for i in range(chunk + 1):
                        ts = newest - 60_000 + i * 1000
                        rows.append((ts, Msg().v(1, 700 + i).m(2, trade(1, 100000, 1)).v(3, 1).v(4, 2).v(9, ts)
                                     .s(17, f"other_{i}")))
                    rows = sorted((r for r in rows if payload[3][0] <= r[0] <= payload[4][0]), key=lambda r: r[0])
                    for _, o in rows[:chunk]:
                        lst.m(3, o)
                    out.append(frame(2176, lst.v(4, 1 if len(rows) > chunk else 0), cid))
            elif ptype == 2133:
                deal = (Msg().v(1, 10).v(3, 77).v(6, 1).v(8, 1_700_000_000_000).d(10, 1.2).v(11, 2)
                        .m(16, Msg().v(2, 12345).v(7, 100000)))
                out.append(frame(2134, Msg().m(3, deal), cid))
            elif ptype == 2183:
                # The position's opening order: its open time completes the closed position.
                opening = (Msg().v(1, 600).m(2, trade(1, 100000, 2, 1_699_000_000_000)).v(3, 1).v(4, 2)
                           .v(19, payload[3][0]))
                out.append(frame(2184, Msg().m(3, opening), cid))
            for f in out:
                writer.write(f)
            await writer.drain()
            answered[ptype] = answered.get(ptype, 0) + 1
            if (opt("--drop-after") == str(ptype) and conn == 1
                    and answered[ptype] == int(opt("--drop-nth", "1"))):
                break
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
        pass
    finally:
        print(json.dumps({"conn": conn, "closed": True}), flush=True)
        writer.close()


async def mute(reader, writer):
    # Holds the connection without ever answering the client's hello.
    print(json.dumps({"tcp": True}), flush=True)
    try:
        await reader.read()
    except ConnectionError:
        pass


async def main():
    if flag("--no-handshake"):
        server = await asyncio.start_server(mute, "127.0.0.1", 0)
    else:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(opt("--cert"), opt("--key"))
        server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=ctx)
    print(json.dumps({"port": server.sockets[0].getsockname()[1]}), flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())

# A WebSocket venue for the link's tests. Prints "PORT n", then one JSON line
# per text it receives ({"t": seconds, "text": ...}). Replies by mode:
#   login  - answers a text containing "login" with {"type":"auth_success"},
#            then sends a ticker
#   stray  - sends {"type":"auth_failed"} unasked, then a ticker
#   silent - completes the handshake, then never reads or answers anything
import asyncio, base64, hashlib, json, sys, time

import websockets

mode = sys.argv[1]


def out(obj):
    print(json.dumps(obj), flush=True)


async def venue(ws, path=None):
    out({"event": "open", "path": path if path is not None else getattr(ws, "path", "")})
    if mode == "stray":
        await ws.send(json.dumps({"type": "auth_failed", "error": "not yours"}))
        await ws.send(json.dumps({"ticker": "EURUSD", "bid": 1.1, "ask": 1.2}))
    async for msg in ws:
        out({"t": time.monotonic(), "text": msg})
        if mode == "login" and "login" in msg:
            await ws.send(json.dumps({"type": "auth_success"}))
            await ws.send(json.dumps({"ticker": "EURUSD", "bid": 1.1, "ask": 1.2}))


async def silent(reader, writer):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = await reader.read(4096)
        if not chunk:
            return
        head += chunk
    key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key")][0]
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    await writer.drain()
    out({"event": "open"})
    await asyncio.sleep(3600)


async def main():
    if mode == "silent":
        server = await asyncio.start_server(silent, "127.0.0.1", 0)
    else:
        server = await websockets.serve(venue, "127.0.0.1", 0)
    out({"port": server.sockets[0].getsockname()[1]})
    await asyncio.Future()


asyncio.run(main())

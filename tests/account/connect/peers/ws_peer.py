# A WebSocket venue for the link's tests. Prints "PORT n", then one JSON line
# per text it receives ({"t": seconds, "text": ...}). Replies by mode:
#   login  - answers a text containing "login" with {"type":"auth_success"},
#            then sends a ticker
#   stray  - sends {"type":"auth_failed"} unasked, then a ticker
#   silent - completes the handshake, then never reads or answers anything
#   reset  - completes the handshake, then resets the connection (TCP RST)
#   refuse - answers a text containing "login" with {"type":"auth_failed"}
#   refusebreak - as refuse, the error text holding line breaks
#   slowopen - completes the handshake only after 800 ms, then sends a ticker
#   plainjson - sends the texts "2", "0" and "1" (JSON numbers, no packets on a
#            plain WebSocket), then a ticker
#   drop   - as login; an "order.place" whose id ends in "-answered" gets its
#            answer, any other closes the connection unanswered; an
#            "order.status" of one whose id ends in "-placed" is answered
#            {"result": {"status": "FILLED"}}, any other with no result
# A second argument, a directory, serves over TLS with a certificate for
# "localhost" made there; the first line then also names it ("ca").
import asyncio, base64, hashlib, json, os, socket, ssl, struct, subprocess, sys, time

import websockets

mode = sys.argv[1]


def out(obj):
    print(json.dumps(obj), flush=True)


opened = 0


async def venue(ws, path=None):
    global opened
    opened += 1
    out({"event": "open", "n": opened, "path": path if path is not None else getattr(ws, "path", "")})
    if mode == "plainjson":
        for text in ("2", "0", "1"):
            await ws.send(text)
        await ws.send(json.dumps({"ticker": "EURUSD", "bid": 1.1, "ask": 1.2}))
    if mode == "stray":
        await ws.send(json.dumps({"type": "auth_failed", "error": "not yours"}))
        await ws.send(json.dumps({"ticker": "EURUSD", "bid": 1.1, "ask": 1.2}))
    async for msg in ws:
        out({"t": time.monotonic(), "text": msg})
        if mode == "refuse" and "login" in msg:
            await ws.send(json.dumps({"type": "auth_failed", "error": "API key is invalid"}))
        if mode == "refusebreak" and "login" in msg:
            await ws.send(json.dumps({"type": "auth_failed", "error": "API key is invalid\r\nFAKE: logged in"}))
        if mode == "drop" and "order.status" in msg:
            request = json.loads(msg)
            if str(request.get("params", {}).get("orig", "")).endswith("-placed"):
                await ws.send(json.dumps({"id": request["id"], "status": 200, "result": {"status": "FILLED"}}))
            else:
                await ws.send(json.dumps({"id": request["id"], "status": 200}))
            continue
        if mode == "drop" and "order.place" in msg:
            request = json.loads(msg)
            if str(request.get("id", "")).endswith("-answered"):
                await ws.send(json.dumps({"id": request["id"], "status": 200, "result": {}}))
            else:
                await ws.close()
                return
        if mode in ("login", "drop") and "login" in msg:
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
    if mode == "slowopen":
        await asyncio.sleep(0.8)
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    await writer.drain()
    out({"event": "open"})
    if mode == "slowopen":
        text = json.dumps({"ticker": "EURUSD", "bid": 1.1, "ask": 1.2}).encode()
        writer.write(bytes([0x81, len(text)]) + text)
        await writer.drain()
    if mode == "reset":
        await asyncio.sleep(0.2)
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()
        return
    await asyncio.sleep(3600)


def tls_context(folder):
    cert, key = os.path.join(folder, "peer.crt"), os.path.join(folder, "peer.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx, cert


async def main():
    ctx, cert = tls_context(sys.argv[2]) if len(sys.argv) > 2 else (None, None)
    if mode in ("silent", "reset", "slowopen"):
        server = await asyncio.start_server(silent, "127.0.0.1", 0, ssl=ctx)
    else:
        server = await websockets.serve(venue, "127.0.0.1", 0, ssl=ctx)
    first = {"port": server.sockets[0].getsockname()[1]}
    if cert:
        first["ca"] = cert
    out(first)
    await asyncio.Future()


asyncio.run(main())

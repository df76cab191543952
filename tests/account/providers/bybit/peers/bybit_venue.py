# A loopback venue speaking the exchange's version-5 WebSockets on its paths:
# public topics ("tickers.", "orderbook.1.") at "/v5/public/spot" and
# "/v5/public/linear", the private stream at "/v5/private" ("auth" checked
# with the API secret, then "wallet", "position", "order", "execution"); any
# other path serves both as one address did before. It answers only what is asked.
# Prints {"port": n}, then one JSON line per request (with its "path"), per
# WebSocket ping ({"ws_ping": path}) and per connection ({"ws_open": path});
# a text that is no JSON object is printed as {"text": t, "path": path}.
#   --bad-prices    on the first connection, after the BTCUSDT ticker's delta:
#                   lastPrice and book bids "-1", "-0.5" and "0", then a last
#                   price of "50200.5" with bad other prices, a book of
#                   50150/50151, and the connection is closed
#   --stray-texts   every public connection first gets the texts "0", "1", "10"
#                   and "2" (not JSON objects; the venue speaks no Socket.IO)
#   --refusal TEXT  the ret_msg of a refused auth
#   --auth-delay MS the auth is answered this much later (the private stream
#                   goes on reading meanwhile); a private topic asked for
#                   before the answer went out is refused as not authorized.
#                   {"auth": ok} is printed as the answer goes out
import argparse, asyncio, hashlib, hmac, json, time

import websockets

ap = argparse.ArgumentParser()
ap.add_argument("--api-key", required=True)
ap.add_argument("--api-secret", required=True)
ap.add_argument("--bad-prices", action="store_true")
ap.add_argument("--stray-texts", action="store_true")
ap.add_argument("--refusal", default="")
ap.add_argument("--auth-delay", type=int, default=0)
args = ap.parse_args()


def say(obj):
    print(json.dumps(obj), flush=True)


def now():
    return int(time.time() * 1000)


def auth_ok(a):
    if not isinstance(a, list) or len(a) != 3:
        return False, "Params Error"
    key, expires, sig = a
    if key != args.api_key:
        return False, args.refusal or "API key is invalid."
    # The expiry is a bare number, in the future and at most a minute ahead.
    if isinstance(expires, bool) or not isinstance(expires, int) or not now() < expires <= now() + 60000:
        return False, "Params Error: expires"
    want = hmac.new(args.api_secret.encode(), f"GET/realtime{expires}".encode(), hashlib.sha256).hexdigest()
    if not isinstance(sig, str) or not hmac.compare_digest(want, sig):
        return False, "Error sign, please check your signature generation algorithm."
    return True, ""


class Protocol(websockets.WebSocketServerProtocol):
    async def pong(self, data=b""):
        say({"ws_ping": self.path})
        await super().pong(data)


def push(topic, data):
    return json.dumps({"id": f"{topic}-{now()}", "topic": topic, "creationTime": now(), "data": data})


def order(oid, status, **extra):
    o = {"orderId": oid, "orderLinkId": "", "symbol": "BTCUSDT", "side": "Buy", "orderType": "Limit",
         "price": "49000", "qty": "0.01", "timeInForce": "GTC", "orderStatus": status, "cumExecQty": "0",
         "avgPrice": "", "cumExecFee": "0", "triggerPrice": "0", "reduceOnly": False, "category": "linear"}
    o.update(extra)
    return o


async def private_flow(ws):
    # A unified account leaves "availableToWithdraw" empty for some coins.
    await ws.send(push("wallet", [{"accountType": "UNIFIED", "coin": [
        {"coin": "USDT", "walletBalance": "1000.5", "availableToWithdraw": "900.5", "borrowAmount": "0",
         "accruedInterest": "0"},
        {"coin": "USDC", "walletBalance": "500", "availableToWithdraw": "", "totalOrderIM": "50",
         "totalPositionIM": "0", "locked": "0", "borrowAmount": "0", "accruedInterest": "0"}]}]))
    await ws.send(push("order", [order("o-1", "New"),
                                 order("o-2", "Untriggered", orderType="Market", triggerPrice="48000",
                                       price="0")]))
    await ws.send(push("position", [{"symbol": "BTCUSDT", "side": "Buy", "size": "0.01", "entryPrice": "49000",
                                     "markPrice": "50000", "unrealisedPnl": "10", "curRealisedPnl": "0",
                                     "positionIM": "98"}]))
    await asyncio.sleep(0.7)
    await ws.send(push("execution", [{"execId": "x-1", "orderId": "o-1", "symbol": "BTCUSDT", "side": "Buy",
                                      "execQty": "0.01", "execPrice": "49000", "execFee": "0.05",
                                      "execTime": str(now()), "execType": "Trade"}]))
    await ws.send(push("order", [order("o-1", "Filled", cumExecQty="0.01", avgPrice="49000", cumExecFee="0.05"),
                                 order("o-2", "Deactivated", orderType="Market", triggerPrice="48000",
                                       price="0")]))
    await asyncio.sleep(0.7)
    await ws.send(push("position", [{"symbol": "BTCUSDT", "side": "", "size": "0", "entryPrice": "0",
                                     "markPrice": "50000", "unrealisedPnl": "0", "curRealisedPnl": "10",
                                     "positionIM": "0"}]))
    await asyncio.sleep(0.3)
    # Hedge mode: the long leg and the (empty) short leg of one symbol in one push.
    await ws.send(push("position", [{"positionIdx": 1, "symbol": "ETHUSDT", "side": "Buy", "size": "0.50",
                                     "entryPrice": "3000", "markPrice": "3010", "unrealisedPnl": "5",
                                     "curRealisedPnl": "0", "positionIM": "150", "category": "linear"},
                                    {"positionIdx": 2, "symbol": "ETHUSDT", "side": "", "size": "0",
                                     "entryPrice": "0", "markPrice": "3010", "unrealisedPnl": "0",
                                     "curRealisedPnl": "0", "positionIM": "0", "category": "linear"}]))
    say({"hedge_pushed": True})


bad_prices_done = [False]


async def bad_prices(ws, topic):
    # Prices at and below zero as the venue's texts, each on its own; then one
    # delta with a good last price beside bad 24-hour and best prices, a good
    # book, and the connection closes.
    for bad in ("-1", "-0.5", "0"):
        await asyncio.sleep(0.3)
        await ws.send(json.dumps({"topic": topic, "type": "delta", "ts": now(), "cs": 3, "data": {
            "symbol": "BTCUSDT", "lastPrice": bad}}))
        await asyncio.sleep(0.3)
        await ws.send(json.dumps({"topic": "orderbook.1.BTCUSDT", "type": "snapshot", "ts": now(), "data": {
            "s": "BTCUSDT", "b": [[bad, "1.5"]], "a": [["50101", "2.5"]], "u": 2, "seq": 2}}))
    await asyncio.sleep(0.3)
    await ws.send(json.dumps({"topic": topic, "type": "delta", "ts": now(), "cs": 4, "data": {
        "symbol": "BTCUSDT", "lastPrice": "50200.5", "highPrice24h": "-1", "lowPrice24h": "0",
        "bid1Price": "-0.5", "ask1Price": "0"}}))
    await ws.send(json.dumps({"topic": "orderbook.1.BTCUSDT", "type": "snapshot", "ts": now(), "data": {
        "s": "BTCUSDT", "b": [["50150", "1.5"]], "a": [["50151", "2.5"]], "u": 3, "seq": 3}}))
    say({"bad_prices_sent": path_of(ws)})
    await ws.close()


async def public_pushes(ws, topics, linear):
    for t in topics:
        if t == "tickers.BTCUSDT":
            data = {"symbol": "BTCUSDT", "lastPrice": "50000.5", "prevPrice24h": "49000", "highPrice24h": "51000",
                    "lowPrice24h": "48000", "volume24h": "1234.5", "price24hPcnt": "0.0204"}
            if linear:
                # Derivatives tickers carry the best prices.
                data.update({"bid1Price": "50000", "bid1Size": "1.5", "ask1Price": "50001", "ask1Size": "2.5",
                             "markPrice": "50000.2"})
            await ws.send(json.dumps({"topic": t, "type": "snapshot", "ts": now(), "cs": 1, "data": data}))
            await asyncio.sleep(1.2)
            await ws.send(json.dumps({"topic": t, "type": "delta", "ts": now(), "cs": 2, "data": {
                "symbol": "BTCUSDT", "lastPrice": "50100.5"}}))
            if args.bad_prices and not bad_prices_done[0]:
                bad_prices_done[0] = True
                await bad_prices(ws, t)
        elif t == "orderbook.1.BTCUSDT":
            await ws.send(json.dumps({"topic": t, "type": "snapshot", "ts": now(), "data": {
                "s": "BTCUSDT", "b": [["50100", "1.5"]], "a": [["50101", "2.5"]], "u": 1, "seq": 1}}))


def path_of(ws):
    return ws.path.split("?")[0]


async def venue(ws, path=None):
    path = path_of(ws)
    say({"ws_open": path})
    if args.stray_texts and path.startswith("/v5/public/"):
        for text in ("0", "1", "10", "2"):
            await ws.send(text)
    try:
        await serve(ws, path)
    except websockets.ConnectionClosed:
        pass


async def answer_auth(ws, a, state):
    ok, why = auth_ok(a)
    if args.auth_delay:
        await asyncio.sleep(args.auth_delay / 1000)
    state["authed"] = ok
    say({"auth": ok, "why": why})
    await ws.send(json.dumps({"success": ok, "ret_msg": why, "op": "auth", "conn_id": "c1"}))


async def serve(ws, path):
    state = {"authed": False}
    private = set()
    public_path = path.startswith("/v5/public/")
    private_path = path == "/v5/private"
    async for text in ws:
        try:
            msg = json.loads(text)
        except ValueError:
            msg = None
        if not isinstance(msg, dict):
            say({"text": text, "path": path})
            continue
        op, a = msg.get("op"), msg.get("args")
        say({"op": op, "args": a, "raw": text, "path": path})
        if op in ("auth", "subscribe") and public_path and (op == "auth" or any(
                t in ("wallet", "position", "order", "execution") for t in (a or []))):
            # A public stream knows no login and no private topics.
            await ws.send(json.dumps({"success": False, "ret_msg": f"Illegal topic or op: {op}", "op": op,
                                      "conn_id": "c1"}))
            continue
        if op == "auth":
            if args.auth_delay:
                asyncio.ensure_future(answer_auth(ws, a, state))
            else:
                await answer_auth(ws, a, state)
        elif op == "subscribe" and isinstance(a, list):
            wanted = [t for t in a if t in ("wallet", "position", "order", "execution")]
            if wanted and not state["authed"]:
                await ws.send(json.dumps({"success": False, "ret_msg": "Request not authorized", "op": "subscribe",
                                          "conn_id": "c1"}))
                continue
            await ws.send(json.dumps({"success": True, "ret_msg": "", "op": "subscribe", "conn_id": "c1"}))
            private.update(wanted)
            if wanted and len(private) == 4:
                asyncio.ensure_future(private_flow(ws))
            elif not wanted and not private_path:
                asyncio.ensure_future(public_pushes(ws, a, path.endswith("/linear")))
        elif op == "ping" and private_path:
            await ws.send(json.dumps({"req_id": "", "op": "pong", "args": [str(now())], "conn_id": "c1"}))
        elif op == "ping":
            await ws.send(json.dumps({"success": True, "ret_msg": "pong", "conn_id": "c1", "req_id": "",
                                      "op": "ping"}))


async def main():
    async with websockets.serve(venue, "127.0.0.1", 0, create_protocol=Protocol) as server:
        say({"port": server.sockets[0].getsockname()[1]})
        await asyncio.Future()


asyncio.run(main())

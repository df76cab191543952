# A loopback spot/futures venue in the exchange's documented forms: REST
# (aiohttp) and WebSockets (websockets) on the venue's paths: the market
# streams at "/ws", the WebSocket API at "/ws-api/v3" (spot) and
# "/ws-fapi/v1" (futures); the bare address "/" serves both as it always did.
# It answers only what is asked and checks every signature (Ed25519 with the
# given public key; HMAC when a secret is given).
# Prints {"port": rest, "ws_port": ws}, then one JSON line per request, per
# WebSocket ping it is sent ({"ws_ping": path}) and per connection ({"ws_open": path}).
#   --refuse-logon   answers every logon as a key the venue does not know
#   --deposits       two deposits once the account was read and the user stream
#                    subscribed: the first pushed account-first, the second delta-first
#   --drop-after Q   a market order of quantity Q is carried out, then the API
#                    connection closes before its answer
#   --drop-before Q  a market order of quantity Q closes the API connection
#                    unanswered and is not carried out
#   --part-then-drop SIDE:Q:STATUS  a market order of side SIDE and quantity Q
#                    ("*": any) fills half its quantity and ends STATUS (EXPIRED, as a
#                    market order that partly fills does, or CANCELED), then the
#                    API connection closes before its answer (repeatable)
#   --unknown-answer Q  a market order of quantity Q is carried out and answered
#                    with -1007, its execution status unknown
#   --listed-late N  such an order is not found by its first N order.status
#                    lookups (-2013), as before the venue's books show it
#   --unknown-lost Q a market order of quantity Q is answered -1007 and not
#                    carried out
#   --bad-prices     once BTCUSDT's spot streams are subscribed: book tickers
#                    and 24-hour tickers with prices "-1", "-0.5" and "0", then a
#                    ticker with last price "50200.00" beside bad other prices, a
#                    book ticker of 50150.00/50151.00, and the stream
#                    connection is closed (once)
#   --gap            once the account and its open orders were read and the user
#                    stream subscribed: the API connection closes, and while no
#                    session is open the resting sell of 1 ETH at 3500 fills and a
#                    limit buy of 0.01 BTC at 49000 is placed elsewhere (the web
#                    page); the user stream pushes nothing of either (once)
# order.status finds the orders carried out by their client order id.
#
# REST paths are "/{tag}/..." so that one server plays several bases:
#   tag "b403" answers 403 to everything, "b500" 500, "bad" a body that is not
#   JSON; any other tag serves the venue.
import argparse, asyncio, base64, hashlib, hmac, json, sys, time, urllib.parse

from aiohttp import web
import websockets
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.exceptions import InvalidSignature

ap = argparse.ArgumentParser()
ap.add_argument("--api-key", required=True)
ap.add_argument("--pub-hex", default="")
ap.add_argument("--hmac-secret", default="")
ap.add_argument("--refuse-logon", action="store_true")
ap.add_argument("--deposits", action="store_true")
ap.add_argument("--futures-streams", action="store_true")
ap.add_argument("--drop-after", default="")
ap.add_argument("--drop-before", default="")
ap.add_argument("--bad-prices", action="store_true")
ap.add_argument("--part-then-drop", action="append", default=[])
ap.add_argument("--unknown-answer", default="")
ap.add_argument("--listed-late", type=int, default=0)
ap.add_argument("--unknown-lost", default="")
ap.add_argument("--gap", action="store_true")
args = ap.parse_args()
placed = {}  # client order id -> the order as order.status gives it
unlisted = {}  # client order id -> order.status lookups still to answer -2013
account_read = [False]
deposits_done = [False]

PRICES = {"BTCUSDT": 50000.0, "ETHUSDT": 3000.0}
balances = {"USDT": [1000.0, 0.0], "BTC": [0.5, 0.0]}
open_orders = [{"orderId": 77, "clientOrderId": "web_1", "symbol": "ETHUSDT", "side": "SELL", "type": "LIMIT",
                "status": "NEW", "origQty": "1.00000000", "price": "3500.00", "executedQty": "0.00000000",
                "time": 1700000000000, "updateTime": 1700000000000}]
if args.gap:
    # The resting sell holds its 1 ETH.
    balances["ETH"] = [0.0, 1.0]
orders_read = [False]
gap_done = [False]
next_order = [1000]
sessions = []  # open WebSocket API connections that subscribed to the user stream


def say(obj):
    print(json.dumps(obj), flush=True)


def now():
    return int(time.time() * 1000)


def ed25519_ok(message, sig_b64):
    if not args.pub_hex:
        return False
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(args.pub_hex)).verify(
            base64.b64decode(sig_b64, validate=True), message.encode())
        return True
    except (InvalidSignature, ValueError):
        return False


def rest_signature_ok(query_string):
    if "&signature=" not in query_string:
        return False
    payload, sig = query_string.rsplit("&signature=", 1)
    if args.hmac_secret:
        want = hmac.new(args.hmac_secret.encode(), payload.encode(), hashlib.sha256).hexdigest()
        return hmac.compare_digest(want, sig)
    return ed25519_ok(payload, urllib.parse.unquote(sig))


def symbol_entry(symbol, base, quote, status="TRADING"):
    # The current document leaves "permissions" empty and lists permission sets.
    return {"symbol": symbol, "status": status, "baseAsset": base, "quoteAsset": quote,
            "permissions": [], "permissionSets": [["SPOT", "MARGIN"], ["SPOT", "TRD_GRP_004"]],
            "filters": [{"filterType": "PRICE_FILTER", "tickSize": "0.01000000"},
                        {"filterType": "LOT_SIZE", "minQty": "0.00001000", "maxQty": "9000.00000000",
                         "stepSize": "0.00001000"}]}


def ticker(symbol, futures=False):
    p = PRICES[symbol]
    t = {"symbol": symbol, "lastPrice": f"{p:.2f}", "bidPrice": f"{p - 1:.2f}", "askPrice": f"{p + 1:.2f}",
         "priceChangePercent": "1.50", "priceChange": "10.00", "openPrice": f"{p - 10:.2f}",
         "highPrice": f"{p + 100:.2f}", "lowPrice": f"{p - 100:.2f}", "volume": "123.4", "closeTime": now()}
    if futures:
        # The futures 24-hour ticker carries no best prices.
        del t["bidPrice"], t["askPrice"]
    return t


async def rest(request):
    tag = request.match_info["tag"]
    path = "/" + request.match_info["rest"]
    say({"http": path, "tag": tag, "query": request.query_string,
         "key": request.headers.get("X-MBX-APIKEY", "")})
    if tag == "b403":
        return web.Response(status=403, text="blocked here")
    if tag == "b500":
        return web.Response(status=500, text="server trouble")
    if tag == "bad":
        return web.Response(status=200, text="{not json")
    futures = path.startswith("/fapi/")
    if path in ("/api/v3/exchangeInfo", "/fapi/v1/exchangeInfo"):
        return web.json_response({"symbols": [symbol_entry("BTCUSDT", "BTC", "USDT"),
                                              symbol_entry("ETHUSDT", "ETH", "USDT"),
                                              symbol_entry("OLDUSDT", "OLD", "USDT", "BREAK")]})
    if path in ("/api/v3/ticker/24hr", "/fapi/v1/ticker/24hr"):
        return web.json_response([ticker(s, futures) for s in PRICES] + [{"symbol": "ZZZUSDT", "lastPrice": "1"}])
    signed = {"/api/v3/account", "/api/v3/openOrders", "/fapi/v2/account", "/fapi/v2/positionRisk",
              "/fapi/v1/openOrders"}
    if path not in signed:
        return web.json_response({"code": -1100, "msg": "Unknown path"}, status=404)
    ok = request.headers.get("X-MBX-APIKEY") == args.api_key and rest_signature_ok(request.query_string)
    say({"signed": path, "ok": ok})
    if not ok:
        return web.json_response({"code": -1022, "msg": "Signature for this request is not valid."}, status=401)
    if path == "/api/v3/account":
        account_read[0] = True
        asyncio.ensure_future(maybe_deposit())
        return web.json_response({"balances": [{"asset": a, "free": f"{v[0]:.8f}", "locked": f"{v[1]:.8f}"}
                                               for a, v in balances.items()] +
                                  [{"asset": "DUST", "free": "0.00000000", "locked": "0.00000000"}]})
    if path == "/fapi/v2/account":
        return web.json_response({"assets": [{"asset": "USDT", "walletBalance": "1000.00000000"}]})
    if path == "/fapi/v2/positionRisk":
        return web.json_response([{"symbol": "BTCUSDT", "positionAmt": "-0.010", "entryPrice": "50000.0",
                                   "markPrice": "49900.0", "unRealizedProfit": "1.0", "leverage": "5"},
                                  {"symbol": "ETHUSDT", "positionAmt": "0.000", "entryPrice": "0",
                                   "markPrice": "0", "unRealizedProfit": "0"}])
    body = list(open_orders)
    if path == "/api/v3/openOrders":
        orders_read[0] = True
        asyncio.ensure_future(maybe_gap())
    return web.json_response(body)


def reply(rid, result=None, status=200, error=None):
    out = {"id": rid, "status": status}
    if error:
        out["error"] = error
    else:
        out["result"] = result
    return json.dumps(out)


async def maybe_deposit():
    if not args.deposits or deposits_done[0] or not account_read[0] or not sessions:
        return
    deposits_done[0] = True
    t1 = now()
    balances["USDT"][0] += 100
    await push_events([{"e": "outboundAccountPosition", "E": t1 + 1, "u": t1,
                        "B": [{"a": "USDT", "f": f"{balances['USDT'][0]:.8f}", "l": "0.00000000"}]},
                       {"e": "balanceUpdate", "E": t1 + 2, "a": "USDT", "d": "100.00000000", "T": t1}])
    await asyncio.sleep(0.05)
    t2 = now()
    balances["USDT"][0] += 50
    await push_events([{"e": "balanceUpdate", "E": t2 + 1, "a": "USDT", "d": "50.00000000", "T": t2},
                       {"e": "outboundAccountPosition", "E": t2 + 2, "u": t2,
                        "B": [{"a": "USDT", "f": f"{balances['USDT'][0]:.8f}", "l": "0.00000000"}]}])
    say({"deposits": True})


async def maybe_gap():
    if not args.gap or gap_done[0] or not account_read[0] or not orders_read[0] or not sessions:
        return
    gap_done[0] = True
    # Nothing of what follows reaches a session: none is subscribed now, and
    # the connection closes before a new one could be.
    gone = list(sessions)
    sessions.clear()
    sell = open_orders.pop(0)
    qty, price = float(sell["origQty"]), float(sell["price"])
    balances["ETH"][1] -= qty
    balances["USDT"][0] += qty * price
    next_order[0] += 100
    buy_qty, buy_price = 0.01, 49000.0
    balances["USDT"][0] -= buy_qty * buy_price
    balances["USDT"][1] += buy_qty * buy_price
    open_orders.append({"orderId": next_order[0], "clientOrderId": "web_2", "symbol": "BTCUSDT", "side": "BUY",
                        "type": "LIMIT", "status": "NEW", "origQty": f"{buy_qty:.8f}", "price": f"{buy_price:.2f}",
                        "executedQty": "0.00000000", "time": now(), "updateTime": now()})
    for ws in gone:
        await ws.close()
    say({"gap": True, "filled": sell["orderId"], "placed": next_order[0]})


async def push_events(events):
    for ws in list(sessions):
        for e in events:
            try:
                await ws.send(json.dumps({"subscriptionId": 0, "event": e}))
            except websockets.ConnectionClosed:
                pass


async def place(ws, rid, p):
    symbol = p.get("symbol")
    try:
        qty = float(p.get("quantity", ""))
    except ValueError:
        qty = -1
    if symbol not in PRICES or qty <= 0 or p.get("side") not in ("BUY", "SELL"):
        await ws.send(reply(rid, status=400, error={"code": -1100, "msg": "Illegal characters found in parameter."}))
        return
    if p.get("type") != "MARKET":
        await ws.send(reply(rid, status=400, error={"code": -1116, "msg": "Invalid orderType."}))
        return
    price = PRICES[symbol]
    base = symbol[:-4]
    cost = qty * price
    if p["side"] == "BUY" and cost > balances["USDT"][0] or p["side"] == "SELL" and qty > balances.get(base, [0])[0]:
        await ws.send(reply(rid, status=400, error={"code": -2010,
                                                    "msg": "Account has insufficient balance for requested action."}))
        return
    if p.get("quantity") == args.drop_before:
        say({"dropped": rid, "carried_out": False})
        await ws.close()
        return
    if p.get("quantity") == args.unknown_lost:
        say({"unknown_lost": rid})
        await ws.send(reply(rid, status=500, error={
            "code": -1007,
            "msg": "Timeout waiting for response from backend server. Send status unknown; execution status unknown."}))
        return
    next_order[0] += 1
    oid = next_order[0]
    cid = p.get("newClientOrderId", rid)
    sign = 1 if p["side"] == "BUY" else -1
    placed[cid] = {"symbol": symbol, "orderId": oid, "orderListId": -1, "clientOrderId": cid, "price": "0.00000000",
                   "origQty": p["quantity"], "executedQty": p["quantity"], "cummulativeQuoteQty": f"{cost:.8f}",
                   "status": "FILLED", "timeInForce": "GTC", "type": "MARKET", "side": p["side"], "time": now(),
                   "updateTime": now(), "isWorking": True}
    say({"placed": rid, "side": p["side"], "quantity": p["quantity"]})
    for part in args.part_then_drop:
        side, q, status = part.split(":")
        if side == p["side"] and q in (p["quantity"], "*"):
            executed = qty / 2
            placed[cid].update(executedQty=f"{executed:.8f}", cummulativeQuoteQty=f"{executed * price:.8f}",
                               status=status)
            balances.setdefault(base, [0.0, 0.0])
            balances[base][0] += sign * executed
            balances["USDT"][0] -= sign * executed * price
            say({"dropped": rid, "carried_out": "part", "status": status})
            await ws.close()
            return
    if p.get("quantity") == args.unknown_answer:
        unlisted[cid] = args.listed_late
        await ws.send(reply(rid, status=500, error={
            "code": -1007,
            "msg": "Timeout waiting for response from backend server. Send status unknown; execution status unknown."}))
    elif p.get("quantity") == args.drop_after:
        say({"dropped": rid, "carried_out": True})
        await ws.close()
    else:
        await ws.send(reply(rid, {"symbol": symbol, "orderId": oid, "clientOrderId": cid, "transactTime": now(),
                                  "status": "FILLED"}))
    balances.setdefault(base, [0.0, 0.0])
    balances[base][0] += sign * qty
    balances["USDT"][0] -= sign * cost
    report = {"e": "executionReport", "E": now(), "s": symbol, "c": cid, "S": p["side"], "o": "MARKET",
              "f": "GTC", "q": p["quantity"], "p": "0.00000000", "P": "0.00000000", "x": "NEW", "X": "NEW",
              "r": "NONE", "i": oid, "l": "0.00000000", "z": "0.00000000", "L": "0.00000000", "n": "0",
              "N": None, "T": now(), "t": -1, "Z": "0.00000000"}
    fill = dict(report, x="TRADE", X="FILLED", l=p["quantity"], z=p["quantity"], L=f"{price:.2f}",
                n="0.00000000", N="BNB", t=oid * 10, Z=f"{cost:.8f}")
    position = {"e": "outboundAccountPosition", "E": now(), "u": now(),
                "B": [{"a": a, "f": f"{balances[a][0]:.8f}", "l": f"{balances[a][1]:.8f}"} for a in (base, "USDT")]}
    await push_events([report, fill, position])


class Protocol(websockets.WebSocketServerProtocol):
    async def pong(self, data=b""):
        say({"ws_ping": self.path})
        await super().pong(data)


def futures_ticker_events(sym, price):
    return [{"stream": f"{sym.lower()}@ticker", "data": {
                "e": "24hrTicker", "E": now(), "s": sym, "p": "10.00", "P": "1.50", "w": f"{price:.2f}",
                "c": f"{price:.2f}", "Q": "0.010", "o": f"{price - 10:.2f}", "h": f"{price + 100:.2f}",
                "l": f"{price - 100:.2f}", "v": "10.0", "q": "500000.00", "O": now() - 86400000, "C": now(),
                "F": 1, "L": 100, "n": 100}}]


async def ticker_updates(ws, streams):
    # The 24-hour ticker is pushed again each second.
    for _ in range(3):
        await asyncio.sleep(0.5)
        for stream in streams:
            sym = stream.split("@")[0].upper()
            if stream.endswith("@ticker") and sym in PRICES:
                for e in futures_ticker_events(sym, PRICES[sym]):
                    try:
                        await ws.send(json.dumps(e))
                    except websockets.ConnectionClosed:
                        return


bad_prices_done = [False]


async def bad_prices(ws):
    # Each bad price on its own, a pause between, as the streams push them.
    for bad in ("-1", "-0.5", "0"):
        await asyncio.sleep(0.3)
        await ws.send(json.dumps({"stream": "btcusdt@bookTicker", "data": {
            "u": 2, "s": "BTCUSDT", "b": bad, "B": "1.0", "a": "50001.00", "A": "2.0"}}))
        await asyncio.sleep(0.3)
        await ws.send(json.dumps({"stream": "btcusdt@bookTicker", "data": {
            "u": 3, "s": "BTCUSDT", "b": "49999.00", "B": "1.0", "a": bad, "A": "2.0"}}))
        await asyncio.sleep(0.3)
        await ws.send(json.dumps({"stream": "btcusdt@ticker", "data": {
            "e": "24hrTicker", "E": now(), "s": "BTCUSDT", "c": bad, "b": "49999.00", "a": "50001.00",
            "P": "1.50", "h": "50100.00", "l": "49900.00", "v": "10.0"}}))
    await asyncio.sleep(0.3)
    await ws.send(json.dumps({"stream": "btcusdt@ticker", "data": {
        "e": "24hrTicker", "E": now(), "s": "BTCUSDT", "c": "50200.00", "b": "-1", "a": "0", "P": "1.50",
        "h": "-0.5", "l": "0", "v": "10.0"}}))
    await ws.send(json.dumps({"stream": "btcusdt@bookTicker", "data": {
        "u": 4, "s": "BTCUSDT", "b": "50150.00", "B": "1.0", "a": "50151.00", "A": "2.0"}}))
    say({"bad_prices_sent": True})
    await ws.close()


async def api(ws, path=None):
    path = ws.path.split("?")[0]
    say({"ws_open": path})
    market = path in ("/", "/ws")
    trading = path in ("/", "/ws-api/v3", "/ws-fapi/v1")
    try:
        await serve_api(ws, path, market, trading)
    except websockets.ConnectionClosed:
        pass
    if ws in sessions:
        sessions.remove(ws)


async def serve_api(ws, path, market, trading):
    authed = False
    async for text in ws:
        msg = json.loads(text)
        method, rid, p = msg.get("method"), msg.get("id"), msg.get("params") or {}
        streams = msg.get("params") if isinstance(msg.get("params"), list) else []
        say({"ws": method, "id": rid, "path": path, "at": time.monotonic(), "n": len(streams)})
        if method in ("SUBSCRIBE", "UNSUBSCRIBE", "LIST_SUBSCRIPTIONS") and not market or \
                method not in ("SUBSCRIBE", "UNSUBSCRIBE", "LIST_SUBSCRIPTIONS") and not trading:
            # A stream host knows no API methods, an API host no stream requests.
            await ws.send(json.dumps({"error": {"code": 2, "msg": f"Invalid request: unknown method {method}"},
                                      "id": rid}))
            continue
        if method == "SUBSCRIBE":
            await ws.send(json.dumps({"result": None, "id": rid}))
            if args.futures_streams:
                asyncio.ensure_future(ticker_updates(ws, msg.get("params", [])))
            for stream in msg.get("params", []):
                sym = stream.split("@")[0].upper()
                if sym not in PRICES:
                    continue
                price = PRICES[sym]
                if stream.endswith("@ticker") and args.futures_streams:
                    for e in futures_ticker_events(sym, price):
                        await ws.send(json.dumps(e))
                elif stream.endswith("@ticker"):
                    await ws.send(json.dumps({"stream": stream, "data": {
                        "e": "24hrTicker", "E": now(), "s": sym, "c": f"{price:.2f}", "b": f"{price - 1:.2f}",
                        "a": f"{price + 1:.2f}", "P": "1.50", "h": f"{price + 100:.2f}", "l": f"{price - 100:.2f}",
                        "v": "10.0"}}))
                elif stream.endswith("@bookTicker") and args.futures_streams:
                    await ws.send(json.dumps({"stream": stream, "data": {
                        "e": "bookTicker", "u": 1, "E": now(), "T": now(), "s": sym, "b": f"{price - 1:.2f}",
                        "B": "1.0", "a": f"{price + 1:.2f}", "A": "2.0"}}))
                elif stream.endswith("@bookTicker"):
                    await ws.send(json.dumps({"stream": stream, "data": {
                        "u": 1, "s": sym, "b": f"{price - 1:.2f}", "B": "1.0", "a": f"{price + 1:.2f}", "A": "2.0"}}))
                    if args.bad_prices and sym == "BTCUSDT" and not bad_prices_done[0]:
                        bad_prices_done[0] = True
                        asyncio.ensure_future(bad_prices(ws))
        elif method == "session.logon":
            payload = f"apiKey={p.get('apiKey')}&timestamp={p.get('timestamp')}"
            ok = not args.refuse_logon and p.get("apiKey") == args.api_key and \
                ed25519_ok(payload, p.get("signature", ""))
            say({"logon": ok})
            if ok:
                authed = True
                await ws.send(reply(rid, {"apiKey": args.api_key, "authorizedSince": now(),
                                          "connectedSince": now(), "returnRateLimits": False, "serverTime": now()}))
            else:
                await ws.send(reply(rid, status=401, error={"code": -1022,
                                                            "msg": "Signature for this request is not valid."}))
        elif not authed:
            await ws.send(reply(rid, status=401, error={"code": -1002, "msg": "Unauthorized."}))
        elif method == "userDataStream.subscribe":
            sessions.append(ws)
            await ws.send(reply(rid, {"subscriptionId": 0}))
            asyncio.ensure_future(maybe_deposit())
            asyncio.ensure_future(maybe_gap())
        elif method == "order.place":
            await place(ws, rid, p)
        elif method == "order.status":
            order = placed.get(p.get("origClientOrderId"))
            if order and unlisted.get(p.get("origClientOrderId"), 0) > 0:
                unlisted[p.get("origClientOrderId")] -= 1
                say({"looked_up_unlisted": p.get("origClientOrderId")})
                order = None
            if order and order["symbol"] == p.get("symbol"):
                await ws.send(reply(rid, order))
            else:
                await ws.send(reply(rid, status=400, error={"code": -2013, "msg": "Order does not exist."}))
        else:
            await ws.send(reply(rid, status=400, error={"code": -1100, "msg": "Unknown method."}))


async def main():
    app = web.Application()
    app.router.add_get("/{tag}/{rest:.*}", rest)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    rest_port = site._server.sockets[0].getsockname()[1]
    async with websockets.serve(api, "127.0.0.1", 0, create_protocol=Protocol) as server:
        ws_port = server.sockets[0].getsockname()[1]
        say({"port": rest_port, "ws_port": ws_port})
        await asyncio.Future()


asyncio.run(main())

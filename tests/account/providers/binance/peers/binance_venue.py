# A loopback spot/futures venue in the exchange's documented forms: REST
# (aiohttp) and one WebSocket address (websockets) for the market streams and
# the WebSocket API. It answers only what is asked and checks every signature
# (Ed25519 with the given public key; HMAC when a secret is given).
# Prints {"port": rest, "ws_port": ws}, then one JSON line per request.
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
args = ap.parse_args()

PRICES = {"BTCUSDT": 50000.0, "ETHUSDT": 3000.0}
balances = {"USDT": [1000.0, 0.0], "BTC": [0.5, 0.0]}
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
    return {"symbol": symbol, "status": status, "baseAsset": base, "quoteAsset": quote,
            "permissions": ["SPOT"],
            "filters": [{"filterType": "PRICE_FILTER", "tickSize": "0.01000000"},
                        {"filterType": "LOT_SIZE", "minQty": "0.00001000", "maxQty": "9000.00000000",
                         "stepSize": "0.00001000"}]}


def ticker(symbol):
    p = PRICES[symbol]
    return {"symbol": symbol, "lastPrice": f"{p:.2f}", "bidPrice": f"{p - 1:.2f}", "askPrice": f"{p + 1:.2f}",
            "priceChangePercent": "1.50", "priceChange": "10.00", "openPrice": f"{p - 10:.2f}",
            "highPrice": f"{p + 100:.2f}", "lowPrice": f"{p - 100:.2f}", "volume": "123.4", "closeTime": now()}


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
        return web.json_response([ticker(s) for s in PRICES] + [{"symbol": "ZZZUSDT", "lastPrice": "1"}])
    signed = {"/api/v3/account", "/api/v3/openOrders", "/fapi/v2/account", "/fapi/v2/positionRisk",
              "/fapi/v1/openOrders"}
    if path not in signed:
        return web.json_response({"code": -1100, "msg": "Unknown path"}, status=404)
    ok = request.headers.get("X-MBX-APIKEY") == args.api_key and rest_signature_ok(request.query_string)
    say({"signed": path, "ok": ok})
    if not ok:
        return web.json_response({"code": -1022, "msg": "Signature for this request is not valid."}, status=401)
    if path == "/api/v3/account":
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
    return web.json_response([{"orderId": 77, "clientOrderId": "web_1", "symbol": "ETHUSDT", "side": "SELL",
                               "type": "LIMIT", "status": "NEW", "origQty": "1.00000000", "price": "3500.00",
                               "executedQty": "0.00000000", "time": 1700000000000, "updateTime": 1700000000000}])


def reply(rid, result=None, status=200, error=None):
    out = {"id": rid, "status": status}
    if error:
        out["error"] = error
    else:
        out["result"] = result
    return json.dumps(out)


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
    next_order[0] += 1
    oid = next_order[0]
    cid = p.get("newClientOrderId", rid)
    await ws.send(reply(rid, {"symbol": symbol, "orderId": oid, "clientOrderId": cid, "transactTime": now(),
                              "status": "FILLED"}))
    sign = 1 if p["side"] == "BUY" else -1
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


async def api(ws):
    authed = False
    async for text in ws:
        msg = json.loads(text)
        method, rid, p = msg.get("method"), msg.get("id"), msg.get("params") or {}
        say({"ws": method, "id": rid})
        if method == "SUBSCRIBE":
            await ws.send(json.dumps({"result": None, "id": rid}))
            for stream in msg.get("params", []):
                sym = stream.split("@")[0].upper()
                if sym not in PRICES:
                    continue
                price = PRICES[sym]
                if stream.endswith("@ticker"):
                    await ws.send(json.dumps({"stream": stream, "data": {
                        "e": "24hrTicker", "E": now(), "s": sym, "c": f"{price:.2f}", "b": f"{price - 1:.2f}",
                        "a": f"{price + 1:.2f}", "P": "1.50", "h": f"{price + 100:.2f}", "l": f"{price - 100:.2f}",
                        "v": "10.0"}}))
                elif stream.endswith("@bookTicker"):
                    await ws.send(json.dumps({"stream": stream, "data": {
                        "u": 1, "s": sym, "b": f"{price - 1:.2f}", "B": "1.0", "a": f"{price + 1:.2f}", "A": "2.0"}}))
        elif method == "session.logon":
            payload = f"apiKey={p.get('apiKey')}&timestamp={p.get('timestamp')}"
            ok = p.get("apiKey") == args.api_key and ed25519_ok(payload, p.get("signature", ""))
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
        elif method == "order.place":
            await place(ws, rid, p)
        else:
            await ws.send(reply(rid, status=400, error={"code": -1100, "msg": "Unknown method."}))
    if ws in sessions:
        sessions.remove(ws)


async def main():
    app = web.Application()
    app.router.add_get("/{tag}/{rest:.*}", rest)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    rest_port = site._server.sockets[0].getsockname()[1]
    async with websockets.serve(api, "127.0.0.1", 0) as server:
        ws_port = server.sockets[0].getsockname()[1]
        say({"port": rest_port, "ws_port": ws_port})
        await asyncio.Future()


asyncio.run(main())

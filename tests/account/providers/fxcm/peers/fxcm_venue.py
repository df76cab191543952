# A loopback FXCM-style price feed: a standard Socket.IO (Engine.IO 4) server
# that admits a client only with its access token in the URL query, and
# after a "subscribe" event sends "price" and "tick" events for the pairs
# asked for. Prints {"port": n}, then one JSON line per event received.
import argparse, asyncio, datetime, json
from urllib.parse import parse_qs

import socketio
from aiohttp import web

ap = argparse.ArgumentParser()
ap.add_argument("--token", required=True)
args = ap.parse_args()

sio = socketio.AsyncServer(async_mode="aiohttp")
app = web.Application()
sio.attach(app)
PRICES = {"EUR/USD": (1.0850, 1.0852), "GBP/USD": (1.2650, 1.2653)}


def say(obj):
    print(json.dumps(obj), flush=True)


def stamp():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


@sio.event
async def connect(sid, environ, auth=None):
    token = parse_qs(environ.get("QUERY_STRING", "")).get("access_token", [""])[0]
    say({"connect": token == args.token})
    return token == args.token


@sio.event
async def subscribe(sid, data):
    say({"subscribe": data})
    pairs = [p for p in data.get("pairs", []) if p in PRICES]
    for i in range(12):
        for p in pairs:
            bid, ask = PRICES[p]
            bid += i * 0.0001
            ask += i * 0.0001
            await sio.emit("price", {"Symbol": p, "Bid": bid, "Ask": ask, "PriceChange": 0.0012,
                                     "Open": 1.084, "High": 1.09, "Low": 1.08, "Volume": 1500 + i,
                                     "BidSize": 2000000, "AskSize": 1500000, "Time": stamp()}, to=sid)
            await sio.emit("tick", {"Symbol": p, "Price": (bid + ask) / 2, "Volume": 3, "Time": stamp()}, to=sid)
        await asyncio.sleep(0.25)


async def main():
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    say({"port": site._server.sockets[0].getsockname()[1]})
    await asyncio.Future()


asyncio.run(main())

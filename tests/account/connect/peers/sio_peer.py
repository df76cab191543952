# A standard Socket.IO (Engine.IO 4) server under the path "/socketio/".
# Prints "PORT n"; on every namespace connect it emits a "ticker" event and
# prints the query it saw.
import asyncio, json, sys

import socketio
from aiohttp import web

sio = socketio.AsyncServer(async_mode="aiohttp")
app = web.Application()
sio.attach(app, socketio_path="socketio")


def out(obj):
    print(json.dumps(obj), flush=True)


@sio.event
async def connect(sid, environ, auth=None):
    out({"event": "connect", "query": environ.get("QUERY_STRING", "")})
    await sio.emit("ticker", {"ticker": "GBPUSD", "bid": 1.3, "ask": 1.4}, to=sid)


@sio.event
async def subscribe(sid, data):
    out({"event": "subscribe", "data": data})


async def main():
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    out({"port": site._server.sockets[0].getsockname()[1]})
    await asyncio.Future()


asyncio.run(main())

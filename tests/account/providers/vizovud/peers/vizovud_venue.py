# A loopback broker speaking Vizovud's JSON WebSocket: it answers a
# "terminal_login" with "auth_success" (then the account's prices, balance,
# pending orders, positions and history) or "auth_failed".
# Prints {"port": n}, then one JSON line per message received.
import argparse, asyncio, json, time

import websockets

ap = argparse.ArgumentParser()
ap.add_argument("--account", type=int, required=True)
ap.add_argument("--password", required=True)
args = ap.parse_args()


def say(obj):
    print(json.dumps(obj), flush=True)


def now():
    return int(time.time() * 1000)


def order(oid, price):
    return {"order_id": oid, "symbol": "EURUSD", "side": "Buy", "order_type": "Limit", "volume": 0.1,
            "price": price, "stop_loss": None, "take_profit": 1.2, "created_at": now()}


def position(pid, side):
    return {"position_id": pid, "symbol": "EURUSD", "side": side, "volume": 0.2, "entry_price": 1.1,
            "current_price": 1.105, "unrealized_pnl": 1.0, "commission": 0, "swap": 0, "opened_at": now(),
            "updated_at": now(), "stop_loss": None, "take_profit": None, "comment": ""}


async def account(ws):
    n = args.account
    await ws.send(json.dumps({"type": "Tick", "symbol": "EURUSD", "last": 1.1051, "bid": 1.105, "ask": 1.1052,
                              "volume": 12, "timestamp": now()}))
    await ws.send(json.dumps({"type": "Depth", "symbol": "EURUSD", "bids": [[1.105, 100000]],
                              "asks": [[1.1052, 200000]], "timestamp": now()}))
    await ws.send(json.dumps({"type": "balance_update", "account_number": n, "balance": 10000.5, "equity": 10001.5,
                              "margin": 22.1, "free_margin": 9979.4, "timestamp": now()}))
    await ws.send(json.dumps({"type": "order_update", "account_number": n,
                              "pending_orders": [order(101, 1.09), order(102, 1.08)]}))
    await ws.send(json.dumps({"type": "position_update", "account_number": n,
                              "positions": [position(201, "Long"), position(202, "Short")]}))
    await asyncio.sleep(1.2)
    await ws.send(json.dumps({"type": "order_update", "account_number": n, "pending_orders": [order(102, 1.08)]}))
    await ws.send(json.dumps({"type": "position_update", "account_number": n,
                              "positions": [position(202, "Short")]}))
    await ws.send(json.dumps({"type": "history_snapshot", "account_number": n, "total_count": 1,
                              "timestamp": now(), "closed_positions": [{
                                  "position_id": 301, "account_number": n, "symbol": "EURUSD", "side": "Buy",
                                  "volume": 0.1, "entry_price": 1.1, "exit_price": 1.11, "realized_pnl": 10.0,
                                  "commission": 0.5, "swap": 0, "opened_at": now() - 60000, "closed_at": now(),
                                  "close_reason": "TakeProfit", "comment": "", "stop_loss": None,
                                  "take_profit": 1.11}]}))


async def venue(ws, path=None):
    try:
        async for text in ws:
            msg = json.loads(text)
            say({"received": msg.get("type"), "account": msg.get("account_number"),
                 "password_ok": msg.get("password") == args.password})
            if msg.get("type") != "terminal_login":
                continue
            if msg.get("account_number") == args.account and msg.get("password") == args.password:
                await ws.send(json.dumps({"type": "auth_success", "account_number": args.account}))
                asyncio.ensure_future(account(ws))
            else:
                await ws.send(json.dumps({"type": "auth_failed", "error": "Invalid account or password"}))
    except websockets.ConnectionClosed:
        pass


async def main():
    async with websockets.serve(venue, "127.0.0.1", 0) as server:
        say({"port": server.sockets[0].getsockname()[1]})
        await asyncio.Future()


asyncio.run(main())

# The community service, the broker's account service and the sync host in
# one HTTPS server on 127.0.0.1 (a certificate it makes in FOLDER):
#   POST /login               checks X-App-Signature (HMAC of timestamp + body); sends
#                             to /login2 while FOLDER/redirect_login exists
#   GET  /check               200 with the user, or the status in FOLDER/check_status
#   GET  /devices             the account's devices (FOLDER/devices.json when it exists),
#                             or the status in FOLDER/devices_status
#   POST /api/trading/accounts  needs "Bearer <token>"
#   POST /api/account         a guest's account, signed with the application key
#   POST /pulse               presence
#   WS   /ws/sync             passes texts between the devices of one token and
#                             tells them of joins and leaves
#   GET  /_members            (for the mobile peer) desktops on the relay
# Usage: community_peer.py FOLDER LOGIN_KEY APP_KEY. Prints {"port", "ca"},
# then one JSON line per request.
import asyncio, hashlib, hmac, json, os, ssl, subprocess, sys

from aiohttp import web, WSMsgType

folder, login_key, app_key = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
TOKEN = "tok en/1"
USER = {"id": 7, "email": "trader@x", "username": "trader", "first_name": "Tia"}
members = {}  # token -> list of (ws, device_id, device_name, is_mobile)


def out(obj):
    print(json.dumps(obj), flush=True)


def log(request, body):
    out({"path": request.path, "method": request.method, "query": dict(request.query),
         "headers": {k: v for k, v in request.headers.items()
                     if k.lower() in ("content-type", "authorization", "x-app-signature", "x-app-timestamp",
                                      "user-agent", "accept")},
         "body": body})


async def login(request):
    body = await request.text()
    log(request, body)
    if os.path.exists(os.path.join(folder, "redirect_login")):
        raise web.HTTPTemporaryRedirect("/login2")
    ts = request.headers.get("X-App-Timestamp", "")
    want = hmac.new(login_key, ts.encode() + body.encode(), hashlib.sha256).hexdigest()
    if request.headers.get("X-App-Signature") != want:
        return web.json_response({"success": False, "message": "Bad signature"}, status=403)
    b = json.loads(body)
    if b.get("email") != "trader@x" or b.get("password") != "pw":
        return web.json_response({"success": False, "message": "Invalid credentials"}, status=401)
    return web.json_response({"success": True, "user": USER, "token": TOKEN, "message": "ok"})


async def check(request):
    log(request, "")
    path = os.path.join(folder, "check_status")
    status = int(open(path).read()) if os.path.exists(path) else 200
    if request.query.get("token") != TOKEN or status == 401:
        return web.json_response({"success": False}, status=401)
    if status != 200:
        return web.Response(status=status, text="no")
    return web.json_response({"success": True, "user": dict(USER, username="trader2")})


async def devices(request):
    log(request, "")
    path = os.path.join(folder, "devices_status")
    if os.path.exists(path):
        return web.Response(status=int(open(path).read()), text="down")
    if request.query.get("token") != TOKEN:
        return web.json_response({"error": "no"}, status=401)
    listed = os.path.join(folder, "devices.json")
    if os.path.exists(listed):
        return web.json_response(json.load(open(listed)))
    return web.json_response([{"device_id": "d1", "last_seen": "2026-12-15T10:00:00Z", "is_online": False},
                              {"device_id": "d2"}])


async def trading_accounts(request):
    body = await request.text()
    log(request, body)
    if request.headers.get("Authorization") != "Bearer " + TOKEN:
        return web.Response(status=401, text="no token")
    return web.json_response({"account_id": "A1", "route": "community"}, status=201)


async def broker_account(request):
    body = await request.text()
    log(request, body)
    b = json.loads(body)
    want = hashlib.sha256(f"{b.get('timestamp')}.{app_key}".encode()).hexdigest()
    if b.get("signature") != want:
        return web.Response(status=400, text="bad")
    return web.json_response({"account_id": "G1", "route": "broker"}, status=201)


async def pulse(request):
    log(request, await request.text())
    return web.json_response({"ok": True})


async def members_count(request):
    found = [m for m in members.get(request.query.get("token", ""), []) if not m[3]]
    return web.json_response({"desktops": len(found)})


async def relay(request):
    log(request, "")
    q = request.query
    token = q.get("token", "")
    ws = web.WebSocketResponse()
    await ws.prepare(request)
    if token != TOKEN:
        await ws.close()
        return ws
    me = (ws, q.get("device_id", ""), q.get("device_name", ""), q.get("is_mobile") == "true")
    group = members.setdefault(token, [])
    for other in group:
        await other[0].send_str(json.dumps({"type": "SYSTEM_USER_JOINED", "device_id": me[1], "device_name": me[2]}))
    group.append(me)
    try:
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            out({"relay": me[1], "text": msg.data})
            for other in group:
                if other is not me:
                    await other[0].send_str(msg.data)
    finally:
        group.remove(me)
        out({"relay_left": me[1], "close_code": ws.close_code})
        for other in group:
            if not other[0].closed:
                await other[0].send_str(json.dumps({"type": "SYSTEM_USER_LEFT", "device_id": me[1]}))
    return ws


def tls_context():
    cert, key = os.path.join(folder, "peer.crt"), os.path.join(folder, "peer.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx, cert


async def main():
    ctx, cert = tls_context()
    app = web.Application()
    app.add_routes([web.post("/login", login), web.post("/login2", login), web.get("/check", check), web.get("/devices", devices),
                    web.post("/api/trading/accounts", trading_accounts), web.post("/api/account", broker_account),
                    web.post("/pulse", pulse), web.get("/ws/sync", relay), web.get("/_members", members_count)])
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
    await site.start()
    out({"port": site._server.sockets[0].getsockname()[1], "ca": cert})
    await asyncio.Future()


asyncio.run(main())

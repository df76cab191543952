# A paired mobile device on the sync relay. Waits until a desktop of the
# token is on the relay, joins, and then: waits for the manifest, asks for
# strategies/x.tbc, asks for files that must get no answer (each in ARGV[4:]
# as folder/name), asks for the manifest again as a fence, and leaves.
# Prints every text it receives as {"text": ...} and {"done": true} at the end.
# Usage: mobile_peer.py PORT CA TOKEN [folder/name ...]
import asyncio, json, ssl, sys, time, urllib.parse, urllib.request

import websockets

port, ca, token, refused = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
base = f"127.0.0.1:{port}"
ctx = ssl.create_default_context(cafile=ca)


def out(obj):
    print(json.dumps(obj), flush=True)


async def next_of(ws, kind):
    while True:
        msg = await asyncio.wait_for(ws.recv(), 15)
        out({"text": msg})
        if json.loads(msg).get("type") == kind:
            return json.loads(msg)


async def main():
    out({"port": int(port)})
    q = urllib.parse.quote(token, safe="")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with urllib.request.urlopen(f"https://{base}/_members?token={q}", context=ctx) as r:
            if json.load(r)["desktops"] > 0:
                break
        await asyncio.sleep(0.1)
    url = f"wss://{base}/ws/sync?token={q}&device_id=phone-1&device_name=Phone&is_mobile=true"
    async with websockets.connect(url, ssl=ctx) as ws:
        await next_of(ws, "RES_MANIFEST")
        await ws.send(json.dumps({"type": "REQ_FILE", "from_device": "phone-1", "folder": "strategies",
                                  "file_name": "x.tbc"}))
        await next_of(ws, "RES_FILE")
        for path in refused:
            folder, name = path.rsplit("/", 1)
            await ws.send(json.dumps({"type": "REQ_FILE", "from_device": "phone-1", "folder": folder,
                                      "file_name": name}))
        await ws.send(json.dumps({"type": "REQ_MANIFEST", "from_device": "phone-1"}))
        await next_of(ws, "RES_MANIFEST")
    out({"done": True})


asyncio.run(main())

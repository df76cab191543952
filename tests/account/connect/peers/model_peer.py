# A loopback chat-completion service over HTTPS for the assistant's tests.
# argv[1]: a folder where the certificate for 127.0.0.1 is made. Prints
# {"port": n, "ca": path}, then one JSON line per request it receives
# ({"path", "auth", "body"}). It answers POST /v1/chat/completions by the last
# message's content (the prompt):
#   "say:<text>"   - the text after "say:" as the answer
#   "tool:<name>"  - a tool call of <name> only, no text
#   "order:<symbol> <side> <quantity>" - a few sentences and the market order
#                    as a fenced action block, as the assistant's prompt asks
#   "act:<name> <json>" - a sentence and the action <name> with the fields of
#                    the JSON object as a fenced action block
#   "fail:<code>"  - status <code> with {"message": "refused <code>", ...}
#   "garbage"      - a 200 answer that is not JSON
#   "redirect:<to>"- status 307 to <to> (a path of this service or an address)
#   "silent"       - never answers
#   anything else  - "echo: " and the prompt
import asyncio, json, os, ssl, subprocess, sys

from aiohttp import web

folder = sys.argv[1]
USAGE = {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18}


def out(obj):
    print(json.dumps(obj), flush=True)


def answer(message):
    return {"id": "cmpl-1", "object": "chat.completion", "model": "m", "created": 1,
            "choices": [{"index": 0, "message": message, "finish_reason": "stop"}], "usage": USAGE}


async def completions(request):
    raw = await request.text()
    out({"path": request.path, "auth": request.headers.get("Authorization"), "body": raw})
    body = json.loads(raw)
    prompt = body["messages"][-1]["content"]
    if prompt.startswith("say:"):
        return web.json_response(answer({"role": "assistant", "content": prompt[4:]}))
    if prompt.startswith("tool:"):
        call = {"id": "call_1", "type": "function",
                "function": {"name": prompt[5:], "arguments": json.dumps({"symbol": "EURUSD", "side": "BUY", "quantity": 1})}}
        return web.json_response(answer({"role": "assistant", "content": "", "tool_calls": [call]}))
    if prompt.startswith("order:"):
        symbol, side, quantity = prompt[6:].split()
        order = {"action": "PlaceOrder", "symbol": symbol, "side": side, "order_type": "MARKET",
                 "quantity": float(quantity)}
        text = ("Placing a market %s of %s %s now. The order goes to your broker at the current price; "
                "it will show in Positions once it is filled.\n```json\n%s\n```\nDone."
                % ("buy" if side == "BUY" else "sell", quantity, symbol, json.dumps(order)))
        return web.json_response(answer({"role": "assistant", "content": text}))
    if prompt.startswith("act:"):
        name, _, fields = prompt[4:].partition(" ")
        text = "On it.\n```json\n%s\n```\nDone." % json.dumps({name: json.loads(fields or "{}")})
        return web.json_response(answer({"role": "assistant", "content": text}))
    if prompt.startswith("fail:"):
        code = int(prompt[5:])
        return web.json_response({"object": "error", "message": "refused %d" % code, "type": "invalid_request"},
                                 status=code)
    if prompt.startswith("redirect:"):
        raise web.HTTPTemporaryRedirect(prompt[9:])
    if prompt == "garbage":
        return web.Response(text="<html>not json</html>", content_type="text/html")
    if prompt == "silent":
        await asyncio.sleep(3600)
    return web.json_response(answer({"role": "assistant", "content": "echo: " + prompt}))


def tls_context():
    cert, key = os.path.join(folder, "model.crt"), os.path.join(folder, "model.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx, cert


async def main():
    ctx, cert = tls_context()
    app = web.Application(client_max_size=16 << 20)
    app.router.add_post("/v1/chat/completions", completions)
    app.router.add_post("/elsewhere", completions)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    out({"port": port, "ca": cert})
    await asyncio.Event().wait()


asyncio.run(main())

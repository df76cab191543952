# The journey's system browser: shows the page it is opened on (the cTrader
# sign-in page, trusting the journey's certificate) and, where that page
# sends the trader on, opens the next address as a browser hands a link of
# another program's scheme to that program (through the desktop's opener).
import os, ssl, subprocess, sys, urllib.error, urllib.request

url = sys.argv[1]
log = open(os.environ.get("ZZ_BROWSER_LOG", os.devnull), "a")
print("open %s" % url, file=log, flush=True)


class Stay(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


ctx = ssl.create_default_context(cafile=os.environ["ZZ_JOURNEY_CA"])
opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx), Stay)
try:
    opener.open(url, timeout=10)
    print("no redirect", file=log, flush=True)
except urllib.error.HTTPError as e:
    target = e.headers.get("Location")
    print("redirect %s" % target, file=log, flush=True)
    if target:
        subprocess.run(["gio", "open", target], check=False)

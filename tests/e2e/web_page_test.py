#!/usr/bin/env python3
"""A web page the DJ opens cannot put text on the stream: while the built-in password is in
effect, a page served from another origin navigates Debian's headless Chromium to the admin
URL with that password in it, and /nowplaying.json stays as it was; the same update from curl
(no Origin, no fetch metadata) is taken.

    web_page_test.py BINARY
"""
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import urllib.request

from browser_support import check, chromium, failures, free_port, listening, stop, wait


def now_playing(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/nowplaying.json" % port, timeout=5) as answer:
        return json.loads(answer.read().decode())


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="cuewire-web-page-")
    port = free_port()
    config = os.path.join(work, "config.json")
    with open(config, "w") as f:
        json.dump({"apiUrl": "http://127.0.0.1:9", "broadcastPort": port}, f)  # the built-in password
    target = "http://source:plumbax@127.0.0.1:%d/admin/metadata?mode=updinfo&song=Page+-+Words" % port

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = ("<!DOCTYPE html><title>a link a viewer sent</title><script>location.href = %s;</script>"
                    % json.dumps(target)).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    pages = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Page)
    threading.Thread(target=pages.serve_forever, daemon=True).start()
    log = open(os.path.join(work, "cuewire.log"), "w+")
    app = subprocess.Popen([binary, "--config", config], cwd=work, stdout=log, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL)
    driver = None

    def logged(text):
        log.seek(0)
        return text in log.read()

    try:
        check("the binary listens", wait(lambda: listening(port), 15) is not None)
        driver = chromium(work, 800, 600)
        driver.get("http://127.0.0.2:%d/" % pages.server_port)
        check("the page's update with the built-in password is refused",
              wait(lambda: logged("Metadata update from 127.0.0.1 refused: a web page sent it"), 10) is not None)
        check("/nowplaying.json is unchanged", now_playing(port)["title"] == "", now_playing(port))
        curl = subprocess.run(["curl", "-s", "-u", "source:plumbax", target.replace("source:plumbax@", "")],
                              capture_output=True, text=True, timeout=20)
        check("curl's update is answered", "Metadata update successful" in curl.stdout, curl.stdout)
        check("the same update from a source client is taken",
              wait(lambda: now_playing(port)["title"] == "Words", 5) is not None, now_playing(port))
    finally:
        if driver:
            driver.quit()
        pages.shutdown()
        stop(app, log, work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Connecting the stream's chat from the settings page, in a real browser.

Starts the real binary with a Twitch channel and client ID but no token, a stand-in of
Twitch's sign-in server (device code, pending, slow down, success, validation) and a stand-in
of the chat server over TLS with a test authority (irc_stub.py). In headless Chromium it
presses "Mit Twitch verbinden", reads the code the page shows, lets the stand-in approve it,
and checks the page says whom the chat is connected as, the token file (owner-only, the
pair), the Test button's line in the channel, a Discord webhook typed into its field and
never shown again, and that no token reaches the log. Each check prints "ok NAME" or
"FAIL NAME"; the exit status is 1 when one failed.

    chat_browser_test.py CUEWIRE_BINARY IRC_STUB [SCREENSHOT_FOLDER]
"""
import http.server
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

from browser_support import check, chromium, failures, free_port, listening, settings_link, wait


class TwitchId(http.server.BaseHTTPRequestHandler):
    """Twitch's sign-in server: a code, one pending poll, one slow down, then the pair."""
    polls = 0
    approved = threading.Event()
    seen = []

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode()
        TwitchId.seen.append((self.path, body))
        if self.path == "/oauth2/device":
            self.answer(200, {"device_code": "dev-123", "user_code": "WDJB-MJHT", "expires_in": 1800, "interval": 1,
                              "verification_uri": "https://www.twitch.tv/activate?public=true&device-code=WDJB-MJHT"})
        elif self.path == "/oauth2/token" and "device_code" in body:
            TwitchId.polls += 1
            if not TwitchId.approved.is_set():
                self.answer(400, {"status": 400, "message": "authorization_pending"})
            elif TwitchId.polls % 2 == 0:
                self.answer(400, {"status": 400, "message": "slow_down"})
            else:
                self.answer(200, {"access_token": "acc-browser-1", "refresh_token": "ref-browser-1", "expires_in": 14000,
                                  "scope": ["chat:read", "chat:edit"], "token_type": "bearer"})
        else:
            self.answer(400, {"status": 400, "message": "Invalid refresh token"})

    def do_GET(self):
        TwitchId.seen.append((self.path, ""))
        if self.path == "/oauth2/validate":
            self.answer(200, {"client_id": "client-1", "login": "moonbot", "scopes": ["chat:read", "chat:edit"],
                              "user_id": "7", "expires_in": 14000})
        else:
            self.answer(404, {})

    def log_message(self, *args):
        pass


def certificates(work):
    """A test authority and a certificate it signed for 127.0.0.1 and localhost."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda args: subprocess.run(args, cwd=work, check=True, capture_output=True)
    run(["openssl", "req"] + ec + ["-x509", "-days", "2", "-subj", "/CN=Cuewire Test CA", "-keyout", "ca.key",
                                   "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
                                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req"] + ec + ["-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr"])
    with open(os.path.join(work, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-days", "2", "-extfile", "server.ext", "-out", "server.pem"])


class Irc:
    """irc_stub.py: lines the client sent, and commands for it."""

    def __init__(self, stub, work):
        self.proc = subprocess.Popen(["python3", stub, os.path.join(work, "server.pem"), os.path.join(work, "server.key")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.port = int(self.proc.stdout.readline().split()[1])
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def send(self, line):
        self.proc.stdin.write("send " + line + "\n")
        self.proc.stdin.flush()

    def saw(self, text):
        return text in self.lines


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def text_of(driver, element_id):
    return js(driver, "const e = document.getElementById(arguments[0]); return e ? e.innerText : ''", element_id)


def main():
    binary, stub = sys.argv[1], sys.argv[2]
    shots = sys.argv[3] if len(sys.argv) > 3 else None
    work = tempfile.mkdtemp(prefix="cuewire-chat-browser-")
    twitch = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TwitchId)
    threading.Thread(target=twitch.serve_forever, daemon=True).start()
    certificates(work)
    irc = Irc(stub, work)
    port = free_port()
    shutil.copy(binary, os.path.join(work, "cuewire"))
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump({"apiUrl": "http://127.0.0.1:9", "broadcastPort": port, "twitchChannel": "Moonfold",
                   "twitchClientId": "client-1"}, f)
    env = dict(os.environ, CUEWIRE_TWITCH_ID_URL="http://127.0.0.1:%d" % twitch.server_port,
               CUEWIRE_TWITCH_IRC="localhost:%d" % irc.port, CUEWIRE_TEST_CA_FILE=os.path.join(work, "ca.pem"),
               CUEWIRE_ITUNES_URL="http://127.0.0.1:9", CUEWIRE_DEEZER_URL="http://127.0.0.1:9")
    log = open(os.path.join(work, "cuewire.log"), "w+")
    app = subprocess.Popen([os.path.join(work, "cuewire")], cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=log,
                           stderr=subprocess.STDOUT)
    driver = None
    try:
        check("the program listens", wait(lambda: listening(port), 10) is not None)
        driver = chromium(work, 1280, 1000)
        driver.get(settings_link(os.path.join(work, "cuewire"), os.path.join(work, "config.json")))
        check("the chat waits for a sign-in",
              wait(lambda: "Noch nicht mit Twitch verbunden" in text_of(driver, "twitchAccount"), 5) is not None,
              text_of(driver, "chatPanel"))
        js(driver, "document.getElementById('twitchConnect').click()")
        check("the page shows the code and Twitch's address",
              wait(lambda: "WDJB-MJHT" in text_of(driver, "twitchCode") and
                   "https://www.twitch.tv/activate" in text_of(driver, "twitchCode"), 5) is not None,
              text_of(driver, "chatPanel"))
        if shots:
            js(driver, "document.getElementById('chatPanel').scrollIntoView()")
            driver.save_screenshot(os.path.join(shots, "settings-chat-code-de.png"))
        check("the code is polled while it waits", wait(lambda: TwitchId.polls >= 1, 5) is not None)
        TwitchId.approved.set()
        check("the client logs in with the new token", wait(lambda: irc.saw("< PASS oauth:acc-browser-1"), 15) is not None,
              irc.lines)
        irc.send(":tmi.twitch.tv 001 moonbot :Welcome, GLHF!")
        irc.send(":moonbot!moonbot@moonbot.tmi.twitch.tv JOIN #moonfold")
        check("the page says whom the chat is connected as",
              wait(lambda: "verbunden als moonbot in #moonfold" in text_of(driver, "twitchState"), 5) is not None,
              text_of(driver, "chatPanel"))
        check("the button offers to connect again", text_of(driver, "twitchConnect") == "Neu verbinden",
              text_of(driver, "twitchConnect"))
        token_file = os.path.join(work, "twitch-token.json")
        kept = json.load(open(token_file)) if os.path.exists(token_file) else {}
        check("the pair is kept in twitch-token.json",
              kept.get("accessToken") == "acc-browser-1" and kept.get("refreshToken") == "ref-browser-1", kept)
        check("the token file is the owner's only",
              os.path.exists(token_file) and stat.S_IMODE(os.stat(token_file).st_mode) == 0o600)
        js(driver, "document.getElementById('chatTest').click()")
        check("Test posts its line in the channel",
              wait(lambda: irc.saw("< PRIVMSG #moonfold :Cuewire is connected to this chat."), 5) is not None, irc.lines)

        # A webhook typed into its field is saved, and the page never shows it again.
        js(driver, "const e = document.getElementById('f-discordWebhook'); e.value = arguments[0];"
                   "e.dispatchEvent(new Event('input', {bubbles: true}));",
           "https://discord.com/api/webhooks/1/secret-hook")
        js(driver, "document.getElementById('save').click()")
        check("the save goes through", wait(lambda: "Gespeichert" in text_of(driver, "status"), 10) is not None,
              text_of(driver, "status"))
        config = json.load(open(os.path.join(work, "config.json")))
        check("the webhook is in config.json", config.get("discordWebhook") == "https://discord.com/api/webhooks/1/secret-hook",
              config)
        driver.refresh()
        wait(lambda: "Discord" in text_of(driver, "discordState"), 5)
        page = js(driver, "return document.documentElement.outerHTML")
        check("the page holds no secret", "secret-hook" not in page and "acc-browser-1" not in page)
        check("a save of another key keeps the chat connected",
              "verbunden als moonbot in #moonfold" in text_of(driver, "twitchState") and
              sum(1 for line in irc.lines if line.startswith("connected ")) == 1, text_of(driver, "chatPanel"))
        check("the webhook's field says it is set",
              "gespeichert" in js(driver, "return document.getElementById('f-discordWebhook').placeholder"))
        if shots:
            js(driver, "document.getElementById('chatPanel').scrollIntoView()")
            driver.save_screenshot(os.path.join(shots, "settings-chat-de.png"))
    finally:
        if driver:
            driver.quit()
        app.terminate()
        app.wait(10)
        irc.proc.kill()
        twitch.shutdown()
    log.seek(0)
    output = log.read()
    check("the log says whom the chat joined as", "] [+] Twitch chat: #moonfold as moonbot" in output, output[-2000:])
    check("no token in the log", all(s not in output for s in ("acc-browser-1", "ref-browser-1", "secret-hook")))
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

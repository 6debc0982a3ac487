#!/usr/bin/python3
"""The built-in overlay page in a real browser, as OBS's browser source opens it.

Starts the real binary (its search services and overlay server stood in for on loopback),
opens /overlay in Debian's headless Chromium through chromedriver, and changes the track
with admin updates and with a real Ogg source. Each check prints "ok NAME" or "FAIL NAME";
the exit status is 1 when one failed.

    overlay_browser_test.py CUEWIRE_BINARY [SCREENSHOT_FOLDER]

With a screenshot folder, the page is also photographed at 800x240 and 1920x1080, with and
without a cover, with a long title and a non-Latin one.
"""
import base64
import http.server
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import wave
import zlib

from selenium.common.exceptions import NoAlertPresentException

from browser_support import admin, check, chromium, failures, free_port, listening, wait

def png(width, height, pixel):
    """An RGB PNG whose pixel (x, y) is pixel(x, y)."""
    rows = b"".join(b"\0" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_pixel(data, x, y):
    """The RGBA value at (x, y) of an 8-bit RGB or RGBA PNG (as Chromium writes them)."""
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, _, depth, color = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and color in (2, 6), (depth, color)
            channels = 4 if color == 6 else 3
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, prev = zlib.decompress(idat), width * channels, bytearray(width * channels)
    for row in range(y + 1):
        kind, line = raw[row * (stride + 1)], bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
    px = prev[x * channels:(x + 1) * channels]
    return tuple(px) + ((255,) if channels == 3 else ())


COVER = png(120, 120, lambda x, y: (40 + x, 90 + y, 200))


class Stand(http.server.BaseHTTPRequestHandler):
    """The overlay server, both search services and the cover images, on one port."""
    posts = []
    searches = []

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path.startswith("/search"):
            Stand.searches.append(url.query)
        if url.path == "/search" and "entity=musicTrack" in url.query:  # iTunes
            term = urllib.parse.parse_qs(url.query).get("term", [""])[0]
            found = [{"artworkUrl100": "http://127.0.0.1:%d/art/%d/100x100bb.png" % (self.server.server_port,
                                                                                      abs(hash(term)))}]
            self.reply(200, "application/json", json.dumps({"resultCount": 1, "results": found}
                                                           if "Cover" in term else {"resultCount": 0, "results": []}))
        elif url.path.startswith("/search"):  # Deezer
            self.reply(200, "application/json", '{"data":[]}')
        elif url.path.startswith("/art/"):
            self.reply(200, "image/png", COVER)
        else:
            self.reply(404, "text/plain", "")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        Stand.posts.append(body)
        self.reply(200, "application/json", "{}")

    def do_HEAD(self):
        self.reply(200, "text/plain", "")

    def reply(self, status, kind, body):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def log_message(self, *args):
        pass


def ogg_track(folder, artist, title):
    """A second of silence as Ogg Vorbis, tagged with the track."""
    wav, ogg = os.path.join(folder, "silence.wav"), os.path.join(folder, title + ".ogg")
    with wave.open(wav, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(b"\0" * 44100 * 4)
    subprocess.run(["oggenc", "-Q", "-a", artist, "-t", title, "-o", ogg, wav], check=True)
    with open(ogg, "rb") as f:
        return f.read()


def main():
    binary, shots = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else None)
    work = tempfile.mkdtemp(prefix="cuewire-browser-")
    stand = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stand)
    threading.Thread(target=stand.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % stand.server_port
    env = dict(os.environ, CUEWIRE_ITUNES_URL=base, CUEWIRE_DEEZER_URL=base)
    app, port, log = start(binary, work, env, {"apiUrl": base})
    driver = chromium(work, 800, 240)
    try:
        check("the binary listens", wait(lambda: listening(port), 15) is not None)
        overlay = "http://127.0.0.1:%d/overlay" % port
        # OBS's browser source: 800 x 240, drawn on a transparent page; so is this screenshot.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 800, "height": 240, "deviceScaleFactor": 1, "mobile": False})
        driver.execute_cdp_cmd("Emulation.setDefaultBackgroundColorOverride",
                               {"color": {"r": 0, "g": 0, "b": 0, "a": 0}})
        driver.get(overlay)
        driver.execute_script("window.sameDocument = 42")
        js = driver.execute_script
        title = lambda: js("return document.getElementById('title').textContent")
        hidden = lambda: js("return document.getElementById('card').classList.contains('hidden')")
        check("nothing played yet: nothing shows", wait(hidden, 5) is not None)

        background = js("return [getComputedStyle(document.documentElement).backgroundColor,"
                        " getComputedStyle(document.body).backgroundColor]")
        check("html and body are transparent", background == ["rgba(0, 0, 0, 0)"] * 2, background)

        # An admin update: the page shows it without a reload, within a second.
        admin(port, "Kiasmos - Looped")
        took = wait(lambda: title() == "Looped" and not hidden(), 5)
        check("an admin update shows within a second", took is not None and took < 1.0, took)
        if took is not None:
            print("     shown %.0f ms after the admin update's answer" % (took * 1000), flush=True)
        check("the artist shows", js("return document.getElementById('artist').textContent") == "Kiasmos")
        check("the cover is the placeholder", js("return document.getElementById('art').hasAttribute('src')") is False)

        # A track with a cover: the title at once, the cover when the search ends.
        admin(port, "Ry X - With Cover")
        check("the next track shows", wait(lambda: title() == "With Cover", 2) is not None, title())
        loaded = wait(lambda: js("const a = document.getElementById('art');"
                                 " return a.complete && a.naturalWidth > 0 && a.classList.contains('loaded')"
                                 " && a.src.endsWith('/600x600bb.png')"), 5)
        check("the cover follows", loaded is not None, js("return document.getElementById('art').src"))
        time.sleep(1.0)  # the cover's fade
        shot = base64.b64decode(driver.get_screenshot_as_base64())
        check("the page's corner is see-through", png_pixel(shot, 3, 3)[3] == 0, png_pixel(shot, 3, 3))
        check("the card is drawn", png_pixel(shot, 120, 120)[3] == 255, png_pixel(shot, 120, 120))

        # A source: Traktor's kind of stream, two tracks chained.
        stream = ogg_track(work, "Bonobo", "Kerala") + ogg_track(work, "Caribou", "Odessa")
        source = open_source(port)
        check("the source is taken", source.recv(64).startswith(b"HTTP/1.0 200 OK"))
        source.sendall(stream)
        check("the source's tracks show", wait(lambda: title() == "Odessa", 5) is not None, title())
        source.close()

        # Markup in an artist and a title arrives as text.
        hostile_artist = "<b>DJ</b><img src=y onerror=alert(2)>"
        admin(port, hostile_artist + " - <img src=x onerror=alert(1)>")
        check("a hostile title shows as text",
              wait(lambda: title() == "<img src=x onerror=alert(1)>", 3) is not None, title())
        artist = js("return document.getElementById('artist').textContent")
        check("a hostile artist shows as text", artist == hostile_artist, artist)
        check("... and makes no element",
              js("return document.querySelectorAll('img').length") == 1 and
              js("return document.querySelectorAll('b').length") == 0)
        try:
            driver.switch_to.alert
            check("... and runs nothing", False, "an alert opened")
        except NoAlertPresentException:
            check("... and runs nothing", True)
        check("never reloaded", js("return window.sameDocument") == 42)

        # The options: hidden after a second, no cover, flush right.
        driver.get(overlay + "?hide=1&cover=0&align=right")
        check("the current track shows at connect", wait(lambda: title() == "<img src=x onerror=alert(1)>", 3)
              is not None)
        check("cover=0 leaves the cover out",
              js("return getComputedStyle(document.getElementById('cover')).display") == "none")
        check("align=right puts the text on the right",
              js("return getComputedStyle(document.getElementById('card')).flexDirection") == "row-reverse")
        admin(port, "Ry X - Cover Again")
        check("a new track shows", wait(lambda: title() == "Cover Again" and not hidden(), 3) is not None)
        gone = wait(hidden, 4)
        check("hide=1 hides it a second later, the cover's event notwithstanding", gone is not None and gone > 0.5,
              gone)

        # The page's neighbours are the usual 404.
        for path in ("/overlay/x", "/overlay.html", "/events/x"):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5)
                check(path + " is 404", False, "answered")
            except urllib.error.HTTPError as e:
                check(path + " is 404", e.code == 404, e.code)

        if shots:
            os.makedirs(shots, exist_ok=True)
            photograph(driver, port, overlay, shots)

        on_air_delay(binary, work, env, base, driver)
        library_covers(binary, work, env, base, driver, shots)
    finally:
        driver.quit()
        app.terminate()
        app.wait(10)
        stand.shutdown()
        if failures:
            log.seek(0)
            print(log.read())
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


def start(binary, work, env, settings):
    """The binary on a free port with `settings` added to its config; returns it, its port and its log."""
    port = free_port()
    folder = tempfile.mkdtemp(dir=work)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(dict(settings, broadcastPort=port), f)
    log = open(os.path.join(folder, "cuewire.log"), "w+")
    app = subprocess.Popen([binary, "--config", os.path.join(folder, "config.json")], cwd=folder, env=env,
                           stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    return app, port, log


def stop(app, log):
    """Ends the binary; its log is printed when a check failed."""
    app.terminate()
    app.wait(10)
    if failures:
        log.seek(0)
        print(log.read())


def open_source(port):
    """A source connection to the mount, its head sent (Traktor's, with the default password)."""
    source = socket.create_connection(("127.0.0.1", port), timeout=10)
    source.sendall(b"SOURCE /traktor HTTP/1.0\r\nAuthorization: Basic " + base64.b64encode(b"source:plumbax") +
                   b"\r\nContent-Type: application/ogg\r\n\r\n")
    return source


def get_text(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as answer:
        return answer.read().decode()


def on_air_delay(binary, work, env, base, driver):
    """announceDelay 2 delays the chat, not the picture: the page follows the source at once, as
    /status does (the platform delays OBS's picture with the sound)."""
    app, port, log = start(binary, work, env, {"apiUrl": base, "announceDelay": 2})
    try:
        check("delay: the binary listens", wait(lambda: listening(port), 15) is not None)
        # The guide is printed after the port opens: its lines are awaited, not read once.
        named = "\n  Chat and Discord (announceDelay):\n    2 s after each track change, when viewers hear it\n"
        guide = lambda: (log.seek(0), log.read())[1]
        check("delay: the guide names it for the chat and Discord", wait(lambda: named in guide(), 5) is not None,
              guide())
        driver.get("http://127.0.0.1:%d/overlay" % port)
        js = driver.execute_script
        title = lambda: js("return document.getElementById('title').textContent")
        wait(lambda: js("return document.getElementById('card').classList.contains('hidden')"), 5)

        stream = ogg_track(work, "Nils Frahm", "Says")
        source = open_source(port)
        check("delay: the source is taken", source.recv(64).startswith(b"HTTP/1.0 200 OK"))
        sent = time.monotonic()
        source.sendall(stream)
        status = wait(lambda: '"title":"Says"' in get_text(port, "/status"), 2)
        check("delay: /status has the track at once", status is not None and status < 1.0, status)
        shown = wait(lambda: title() == "Says", 5)
        took = None if shown is None else time.monotonic() - sent
        check("delay: the page shows it at once, not two seconds late", took is not None and took < 1.5, took)
        if took is not None:
            print("     shown %.0f ms after the source sent it (announceDelay 2)" % (took * 1000), flush=True)
        check("delay: /nowplaying.txt too", get_text(port, "/nowplaying.txt") == "Nils Frahm - Says")
        source.close()
    finally:
        stop(app, log)


def library_covers(binary, work, env, base, driver, shots):
    """The DJ's collection: the cover from the track's own MP3, served by Cuewire, and a details line."""
    music = os.path.join(work, "music", "Bonobo")
    os.makedirs(music)
    cover = os.path.join(work, "kerala.jpg")
    subprocess.run(["convert", "-size", "600x600", "plasma:orange-purple", "-seed", "7", "-quality", "92", cover],
                   check=True)
    wav = os.path.join(work, "tone.wav")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", wav],
                   check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-i", cover, "-map", "0", "-map", "1",
                    "-c:a", "libmp3lame", "-c:v", "copy", "-id3v2_version", "3",
                    "-metadata:s:v", "comment=Cover (front)", os.path.join(music, "01 Kerala.mp3")], check=True)
    nml = os.path.join(work, "collection.nml")
    with open(nml, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8" standalone="no" ?>\n<NML VERSION="19"><COLLECTION ENTRIES="1">'
                '<ENTRY TITLE="Kerala" ARTIST="Bonobo"><LOCATION DIR="/:music/:Bonobo/:" FILE="01 Kerala.mp3" '
                'VOLUME="Data" VOLUMEID="d1"></LOCATION><ALBUM TITLE="Migration"></ALBUM><INFO GENRE="Downtempo" '
                'LABEL="Ninja Tune" KEY="Am" RELEASE_DATE="2017/1/13"></INFO><TEMPO BPM="121.999985"></TEMPO>'
                '</ENTRY><ENTRY TITLE="%s" ARTIST="Nils Frahm"><LOCATION DIR="/:music/:" FILE="gone.mp3" '
                'VOLUME="Data"></LOCATION><ALBUM TITLE="Spaces"></ALBUM><INFO KEY="8A" RELEASE_DATE="2013/0/0">'
                '</INFO><TEMPO BPM="96.5"></TEMPO></ENTRY></COLLECTION></NML>\n' % LONG_TITLE)
    app, port, log = start(binary, work, env, {"apiUrl": base, "traktorCollection": nml,
                                               "traktorVolumes": {"Data": work}})
    try:
        check("collection: the binary listens", wait(lambda: listening(port), 15) is not None)
        read = lambda: (log.seek(0), "[+] Traktor collection: 2 tracks \u2014 " + nml in log.read())[1]
        check("collection: read at start, and said so", wait(read, 5) is not None)
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 800, "height": 240, "deviceScaleFactor": 1, "mobile": False})
        # OBS on a second PC: the page comes from another address than coverHost (127.0.0.1) names.
        driver.get("http://127.0.0.2:%d/overlay?details=album,year,bpm,key" % port)
        js = driver.execute_script
        title = lambda: js("return document.getElementById('title').textContent")
        wait(lambda: js("return document.getElementById('card').classList.contains('hidden')"), 5)
        searches = len(Stand.searches)
        source = open_source(port)
        check("collection: the source is taken", source.recv(64).startswith(b"HTTP/1.0 200 OK"))
        source.sendall(ogg_track(work, "Bonobo", "Kerala"))
        check("collection: the track shows", wait(lambda: title() == "Kerala", 5) is not None, title())
        prefix = "http://127.0.0.2:%d/cover/" % port
        loaded = wait(lambda: js("const a = document.getElementById('art');"
                                 " return a.complete && a.naturalWidth === 600 && a.classList.contains('loaded')"
                                 " && a.src.startsWith(arguments[0])", prefix), 5)
        check("collection: the page shows the file's own cover from Cuewire, from the page's own origin",
              loaded is not None,
              js("return document.getElementById('art').src"))
        line = js("return document.getElementById('details').textContent")
        check("collection: details= makes a third line", line == "Migration \u00b7 2017 \u00b7 122\u00a0BPM \u00b7 Am", line)
        now = json.loads(get_text(port, "/nowplaying.json"))
        check("collection: /nowplaying.json has the details",
              (now.get("album"), now.get("label"), now.get("genre"), now.get("year"), now.get("bpm"), now.get("key"))
              == ("Migration", "Ninja Tune", "Downtempo", 2017, 122, "Am"), now)
        with urllib.request.urlopen(now["coverUrl"], timeout=5) as answer:
            served, kind = answer.read(), answer.headers.get("Content-Type")
        with open(cover, "rb") as f:
            check("collection: /cover/ID answers the embedded JPEG's bytes", served == f.read() and kind == "image/jpeg",
                  (len(served), kind))
        check("collection: no web search for it", len(Stand.searches) == searches, Stand.searches[searches:])
        posted = [json.loads(p) for p in Stand.posts if b"Kerala" in p]
        check("collection: the post's coverUrl is the same, with coverHost",
              posted and posted[-1].get("coverUrl") == now["coverUrl"]
              and now["coverUrl"].startswith("http://127.0.0.1:%d/cover/" % port), posted)
        if shots:
            time.sleep(1.0)  # the arrival animation and the cover's fade
            driver.save_screenshot(os.path.join(shots, "800x240-collection-details.png"))
            print("shot " + os.path.join(shots, "800x240-collection-details.png"))
        # A long title keeps to one line when a details line follows; its file is gone: no cover.
        admin(port, "Nils Frahm - " + LONG_TITLE)
        check("collection: the next track shows", wait(lambda: title() == LONG_TITLE, 5) is not None, title())
        line = js("return document.getElementById('details').textContent")
        check("collection: its details, without those it lacks", line == "Spaces \u00b7 2013 \u00b7 96.5\u00a0BPM \u00b7 8A", line)
        check("collection: a long title takes one line",
              js("const t = document.getElementById('title');"
                 " return t.getBoundingClientRect().height < 1.5 * parseFloat(getComputedStyle(t).lineHeight)"))
        if shots:
            time.sleep(1.0)
            driver.save_screenshot(os.path.join(shots, "800x240-collection-long-title.png"))
            print("shot " + os.path.join(shots, "800x240-collection-long-title.png"))
        # Every detail chosen: all of them show (a second line), the card within the page.
        admin(port, "Bonobo - Kerala")
        driver.get("http://127.0.0.1:%d/overlay?details=album,label,genre,year,bpm,key" % port)
        check("collection: all six details", wait(lambda: js("return document.getElementById('details').textContent")
                                                  == "Migration \u00b7 Ninja Tune \u00b7 Downtempo \u00b7 2017 "
                                                     "\u00b7 122\u00a0BPM \u00b7 Am", 5) is not None,
              js("return document.getElementById('details').textContent"))
        check("collection: none of them cut, the card within the page",
              js("const d = document.getElementById('details'); const t = document.querySelector('#card .text');"
                 " return d.scrollHeight <= d.clientHeight + 1 && d.scrollWidth <= d.clientWidth + 1"
                 " && t.getBoundingClientRect().bottom <= innerHeight"))
        if shots:
            time.sleep(1.0)
            driver.save_screenshot(os.path.join(shots, "800x240-collection-all-details.png"))
            print("shot " + os.path.join(shots, "800x240-collection-all-details.png"))
        source.close()
    finally:
        stop(app, log)


LONG_TITLE = "Says (Live at the Royal Albert Hall, Extended Version With A Very Long Title)"


def photograph(driver, port, overlay, folder):
    cases = [
        ("800x240-cover", (800, 240), "", "Ry X - Berlin (With Cover)"),
        ("800x240-no-cover", (800, 240), "", "Kiasmos - Looped"),
        ("800x240-long-title", (800, 240), "", "Nils Frahm - Says (Live at the Royal Albert Hall, "
                                               "Extended Version With A Very Long Title)"),
        ("800x240-cyrillic", (800, 240), "", "Мумий Тролль - Владивосток 2000"),
        ("800x240-right-no-cover", (800, 240), "?cover=0&align=right", "Bonobo - Kerala"),
        ("1920x1080-cover", (1920, 1080), "", "Ry X - Only (With Cover)"),
    ]
    for name, (w, h), query, song in cases:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": w, "height": h, "deviceScaleFactor": 1, "mobile": False})
        driver.get(overlay + query)
        admin(port, song)
        want = song.split(" - ", 1)[1]
        wait(lambda: driver.execute_script("return document.getElementById('title').textContent") == want, 5)
        if "Cover" in song and "cover=0" not in query:
            wait(lambda: driver.execute_script("return document.getElementById('art').classList.contains('loaded')"), 5)
        time.sleep(1.0)  # the arrival animation and the cover's fade
        driver.save_screenshot(os.path.join(folder, name + ".png"))
        print("shot " + os.path.join(folder, name + ".png"))


if __name__ == "__main__":
    sys.exit(main())

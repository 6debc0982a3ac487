#!/usr/bin/python3
"""A design of the DJ's own, from the overlays folder beside config.json, in a real browser.

Starts the real binary with the design named in its config, opens /overlay in Debian's
headless Chromium and checks: the design is served and its placeholders and its own script
follow every track, a title made of markup shows as text, a design whose script fails still
gets its tracks, a file written while the page is open reaches it within a few seconds, the
settings page lists the design, and only plain files of the folder are served (no path out
of it, no hidden file, nothing past the size limit). Each check prints "ok NAME" or "FAIL
NAME"; the exit status is 1 when one failed.

    own_design_test.py CUEWIRE_BINARY [SCREENSHOT_FOLDER]
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

from selenium.common.exceptions import NoAlertPresentException

from browser_support import admin, check, chromium, failures, free_port, listening, settings_link, stop, wait

# The README's example design, as a DJ copies it from there.
def readme_example():
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md"), encoding="utf-8") as f:
        readme = f.read()
    html = re.search(r"A complete example, `overlays/neon.html`:\n\n```html\n(.*?)```", readme, re.S)
    css = re.search(r"and `overlays/neon.css`:\n\n```css\n(.*?)```", readme, re.S)
    return html.group(1), css.group(1)


BROKEN_HTML = """<!DOCTYPE html><html><head><title>Broken</title></head><body>
<div id="t" data-cuewire="title"></div>
<script>
  cuewire.on("track", function () { throw new Error("a design's own fault"); });
  undefinedFunctionOfTheDesign();
</script></body></html>
"""


def raw_get(port, target):
    """The status of a GET sent as written (no client tidies the path)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % target).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.split(b"\r\n", 1)[0].decode(), data


def main():
    binary, shots = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else None)
    work = tempfile.mkdtemp(prefix="cuewire-own-")
    folder = os.path.join(work, "overlays")
    os.makedirs(folder)
    neon_html, neon_css = readme_example()
    for name, text in (("neon.html", neon_html), ("neon.css", neon_css), ("broken.html", BROKEN_HTML),
                       (".secret.css", "hidden"), ("notes.txt", "not a page's file")):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)
    with open(os.path.join(folder, "huge.png"), "wb") as f:
        f.write(b"\0" * (2 * 1024 * 1024 + 1))
    os.symlink(os.path.join(work, "config.json"), os.path.join(folder, "link.css"))
    port = free_port()
    config = os.path.join(work, "config.json")
    with open(config, "w") as f:
        json.dump({"apiUrl": "http://127.0.0.1:9", "broadcastPort": port, "overlayDesign": "neon"}, f)
    env = dict(os.environ, CUEWIRE_ITUNES_URL="http://127.0.0.1:9", CUEWIRE_DEEZER_URL="http://127.0.0.1:9")
    log = open(os.path.join(work, "cuewire.log"), "w+")
    app = subprocess.Popen([binary, "--config", config], cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL)
    driver = chromium(work, 1280, 720)
    js = driver.execute_script
    try:
        check("the binary listens", wait(lambda: listening(port), 15) is not None)
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 1280, "height": 720, "deviceScaleFactor": 1, "mobile": False})
        driver.get("http://127.0.0.1:%d/overlay" % port)
        check("/overlay is the saved design of the DJ's own", js("return window.cuewireDesign") == "neon" and
              driver.title == "Neon", driver.title)
        js("window.notReloaded = true")
        admin(port, "Bonobo - Kerala")
        check("its placeholders follow the track", wait(lambda: js(
            "return document.querySelector('.title').textContent") == "Kerala", 5) is not None)
        check("its own script gets the track", wait(lambda: js("return document.getElementById('seen').textContent")
                                                    == "seen: Kerala", 5) is not None)
        hostile = "<img src=x onerror=alert(1)>"
        admin(port, hostile + " - " + hostile)
        check("a title of markup shows as text", wait(lambda: js(
            "return document.querySelector('.title').textContent") == hostile, 5) is not None)
        check("... and makes no element", js("return document.querySelectorAll('.words img, .before img').length") == 0)
        try:
            driver.switch_to.alert.dismiss()
            check("... and runs nothing", False, "an alert opened")
        except NoAlertPresentException:
            check("... and runs nothing", True)
        items = wait(lambda: js("return [...document.querySelectorAll('.before li')].map(l => l.textContent)") ==
                     ["Bonobo \u2013 Kerala"], 5)
        check("the history fills its template", items is not None,
              js("return [...document.querySelectorAll('.before li')].map(l => l.textContent)"))
        if shots:
            admin(port, "Nils Frahm - Says")
            wait(lambda: js("return document.querySelector('.title').textContent") == "Says", 5)
            time.sleep(0.8)
            driver.save_screenshot(os.path.join(shots, "own-design-neon.png"))
            print("shot " + os.path.join(shots, "own-design-neon.png"))

        # Written while the page is open: the page loads it again by itself.
        with open(os.path.join(folder, "neon.css"), "a", encoding="utf-8") as f:
            f.write("body { background: rgb(1, 2, 3); }\n")
        reloaded = wait(lambda: js("return window.notReloaded !== true && getComputedStyle(document.body)"
                                   ".backgroundColor === 'rgb(1, 2, 3)'"), 10)
        check("a changed file reaches the open page within a few seconds", reloaded is not None)
        check("... which shows the track again", wait(lambda: js(
            "return document.querySelector('.title').textContent") == (hostile if not shots else "Says"), 5)
              is not None)

        # A design whose own script fails still gets its tracks.
        driver.get("http://127.0.0.1:%d/overlay?design=broken" % port)
        admin(port, "Four Tet - Baby")
        check("a failing design still gets its events", wait(lambda: js(
            "return document.getElementById('t').textContent") == "Baby", 5) is not None)

        # Only plain files of the folder, within the limit.
        for target, want in (("/overlays/neon.css", "200"), ("/overlays/../config.json", "404"),
                             ("/overlays/%2e%2e/config.json", "404"), ("/overlays//etc/passwd", "404"),
                             ("/overlays/" + work + "/config.json", "404"), ("/overlays/.secret.css", "404"),
                             ("/overlays/huge.png", "404"), ("/overlays/notes.txt", "404"),
                             ("/overlays/link.css", "404"), ("/overlays/sub/neon.css", "404")):
            status = raw_get(port, target)[0]
            check("GET %s: %s" % (target, want), status.split(" ")[1] == want, status)
        status, page = raw_get(port, "/overlay?design=../config")
        check("design=../config shows the card", status.endswith("200 OK") and b"<title>Cuewire overlay</title>" in page)
        log.seek(0)
        check("... and the log names it", 'Overlay design "../config" is unknown' in log.read())

        # The settings page offers it beside the built-in ones.
        driver.get(settings_link(binary, config))
        offered = js("return [...document.querySelectorAll('#f-overlayDesign option')].map(o => o.value)")
        check("the settings page lists the DJ's designs", offered == ["card", "lowerthird", "line", "square", "history",
                                                                      "broken", "neon"] and
              js("return document.getElementById('f-overlayDesign').value") == "neon", offered)
    finally:
        driver.quit()
        stop(app, log, work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

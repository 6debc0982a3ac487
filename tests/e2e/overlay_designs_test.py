#!/usr/bin/python3
"""The overlay's built-in designs in a real browser, as OBS's browser source opens them.

Starts the real binary with a collection that knows every detail of a track with a long title,
sends that track and a Latin-1 one by admin updates (no cover: the searches find none), and
opens /overlay?design=NAME in Debian's headless Chromium at 1920 x 1080 and at 800 x 240 with
all details: the design shows its track whole, inside the page. Then five tracks for the
history: the design "history" shows the newest four before the one now, as /history.json has
them. Each check prints "ok NAME" or "FAIL NAME"; the exit status is 1 when one failed.

    overlay_designs_test.py CUEWIRE_BINARY [SCREENSHOT_FOLDER]

With a screenshot folder, every design is photographed at both sizes with both tracks.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

from browser_support import admin, check, chromium, failures, free_port, listening, stop, wait

DESIGNS = ["card", "lowerthird", "line", "square", "history"]
LONG_TITLE = "Says (Live at the Royal Albert Hall, Extended Version With A Very Long Title)"
LATIN1 = ("Sébastien Tellier", "La Ritournelle (Señor Coconut Remix) – Café Müller")
NML = ('<?xml version="1.0" encoding="UTF-8" standalone="no" ?>\n<NML VERSION="19"><COLLECTION ENTRIES="1">'
       '<ENTRY TITLE="%s" ARTIST="Nils Frahm"><LOCATION DIR="/:music/:" FILE="gone.mp3" VOLUME="Data"></LOCATION>'
       '<ALBUM TITLE="Spaces"></ALBUM><INFO GENRE="Modern Classical" LABEL="Erased Tapes" KEY="8A" '
       'RELEASE_DATE="2013/11/15"></INFO><TEMPO BPM="96.5"></TEMPO></ENTRY></COLLECTION></NML>\n' % LONG_TITLE)
ALL = "album,label,genre,year,bpm,key"


def get_json(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as answer:
        return json.loads(answer.read().decode())


def state(driver):
    """What the page shows: the design's class, the root's place, the texts, whether anything
    spills out of the page or out of its own box."""
    return driver.execute_script("""
        const card = document.getElementById('card');
        if (!card) return null;
        const r = card.getBoundingClientRect();
        const cut = [...card.querySelectorAll('.title, .artist, .details, li')].filter(e =>
            e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).textOverflow !== 'ellipsis' &&
            !e.closest('.d-line')).length;
        return {design: document.body.className.split(' ')[0], hidden: card.classList.contains('hidden'),
                animations: document.getAnimations().filter(a => a.playState === 'running').length,
                inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5,
                width: r.width, height: r.height,
                title: document.getElementById('title').textContent,
                artist: document.getElementById('artist').textContent,
                details: document.getElementById('details').textContent,
                details_whole: (() => { const d = document.getElementById('details');
                                        return d.scrollHeight <= d.clientHeight + 1; })(),
                cut: cut,
                list: [...card.querySelectorAll('li')].map(li => li.textContent)};""")


def main():
    binary, shots = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else None)
    work = tempfile.mkdtemp(prefix="cuewire-designs-")
    port = free_port()
    nml = os.path.join(work, "collection.nml")
    with open(nml, "w", encoding="utf-8") as f:
        f.write(NML)
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump({"apiUrl": "http://127.0.0.1:9", "broadcastPort": port, "traktorCollection": nml}, f)
    env = dict(os.environ, CUEWIRE_ITUNES_URL="http://127.0.0.1:9", CUEWIRE_DEEZER_URL="http://127.0.0.1:9")
    log = open(os.path.join(work, "cuewire.log"), "w+")
    app = subprocess.Popen([binary, "--config", os.path.join(work, "config.json")], cwd=work, env=env, stdout=log,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    driver = chromium(work, 1920, 1080)
    try:
        check("the binary listens", wait(lambda: listening(port), 15) is not None)
        check("the collection is read", wait(lambda: (log.seek(0), "Traktor collection: 1 tracks" in log.read())[1], 10)
              is not None)
        tracks = [("Nils Frahm", LONG_TITLE, "Spaces \u00b7 Erased Tapes \u00b7 Modern Classical \u00b7 2013 \u00b7 "
                   "96.5\u00a0BPM \u00b7 8A"), LATIN1 + ("",)]
        for artist, title, details in tracks:
            admin(port, artist + " - " + title)
            for design in DESIGNS:
                for width, height in ((1920, 1080), (800, 240)):
                    name = "%s %dx%d %s" % (design, width, height, "long title" if details else "Latin-1")
                    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
                    driver.get("http://127.0.0.1:%d/overlay?design=%s&details=%s" % (port, design, ALL))
                    # Measured once the arrival's animation is over: then nothing moves.
                    shown = wait(lambda: (state(driver) or {}).get("title") == title and
                                 not state(driver)["hidden"] and state(driver)["animations"] == 0, 5)
                    s = state(driver) or {}
                    check(name + ": shows its track", shown is not None and s.get("design") == "d-" + design and
                          s.get("artist") == artist and s.get("details") == details, s)
                    check(name + ": inside the page, nothing cut but by an ellipsis",
                          s.get("inside") and s.get("cut") == 0 and s.get("details_whole"), s)
                    if shots:
                        shot = os.path.join(shots, "design-%s-%dx%d-%s.png" % (design, width, height,
                                                                             "long" if details else "latin1"))
                        driver.save_screenshot(shot)
                        print("shot " + shot)

        # The history after five tracks: the newest four before the one now, newest on top.
        for i in range(1, 6):
            admin(port, "Artist %d - Track %d" % (i, i))
            time.sleep(0.05)
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 800, "height": 600, "deviceScaleFactor": 1, "mobile": False})
        driver.get("http://127.0.0.1:%d/overlay?design=history" % port)
        want = ["Track %dArtist %d" % (i, i) for i in (4, 3, 2, 1)]  # title and artist, a dash between drawn
        listed = wait(lambda: (state(driver) or {}).get("list") == want, 5)
        s = state(driver) or {}
        check("history: the newest four before the one now, newest on top",
              listed is not None and s.get("title") == "Track 5", s)
        history = get_json(port, "/history.json")["tracks"]
        check("history: /history.json agrees", [t["title"] for t in history[:5]] ==
              ["Track 5", "Track 4", "Track 3", "Track 2", "Track 1"], history[:5])
        admin(port, "Artist 6 - Track 6")
        moved = wait(lambda: (state(driver) or {}).get("list", [""])[0] == "Track 5Artist 5", 5)
        check("history: a new track moves the list on", moved is not None and state(driver)["title"] == "Track 6",
              state(driver))
        if shots:
            time.sleep(0.8)
            driver.save_screenshot(os.path.join(shots, "design-history-800x600.png"))
            print("shot " + os.path.join(shots, "design-history-800x600.png"))

        # A design nobody has: the card, and the log says so once.
        driver.get("http://127.0.0.1:%d/overlay?design=neon" % port)
        wait(lambda: (state(driver) or {}).get("title") == "Track 6", 5)
        check("an unknown design shows the card", (state(driver) or {}).get("design") == "d-card", state(driver))
        driver.get("http://127.0.0.1:%d/overlay?design=neon" % port)
        log.seek(0)
        said = log.read().count('Overlay design "neon" is unknown \u2014 the card shows in its place')
        check("... and the log says so once", said == 1, said)
    finally:
        driver.quit()
        stop(app, log, work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

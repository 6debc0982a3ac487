#!/usr/bin/python3
"""What the overlay costs OBS: the CPU of headless Chromium showing each built-in design at
1920 x 1080, over a quiet stretch and over 20 track changes of the same length, the card first
as the measure of the others.

    overlay_cpu.py CUEWIRE_BINARY [SECONDS]

For each design: the page opened, its first track shown and settled; then SECONDS with nothing
changing, then SECONDS with 20 changes spread evenly (admin updates, each with the
collection's details). The CPU is the user and system time of Chromium's processes from
/proc (the renderer alone, and every Chromium process: browser, GPU, network), as a share of
one core.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from browser_support import admin, chromium, free_port, listening, wait  # noqa: E402

DESIGNS = ["card", "lowerthird", "line", "square", "history"]
TICKS = os.sysconf("SC_CLK_TCK")


def chromium_processes():
    """pid -> (is a renderer, CPU ticks so far) for every Chromium process."""
    out = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        line = b" ".join(cmd)  # Chromium's children write their whole command line into the first
        if line.startswith(b"/usr/lib/chromium/chromium"):
            out[int(pid)] = (b"--type=renderer" in line, int(fields[11]) + int(fields[12]))
    return out


def cpu_during(seconds, action=None):
    """Chromium's CPU over `seconds` (renderers, all), in percent of a core; `action(i)` runs
    20 times, evenly spread, when given."""
    before = chromium_processes()
    start = time.monotonic()
    if action:
        for i in range(20):
            time.sleep(max(0.0, start + i * seconds / 20 - time.monotonic()))
            action(i)
    time.sleep(max(0.0, start + seconds - time.monotonic()))
    elapsed = time.monotonic() - start
    after = chromium_processes()
    used = {"renderer": 0, "all": 0}
    for pid, (renderer, ticks) in after.items():
        spent = ticks - before.get(pid, (renderer, 0))[1]
        used["all"] += spent
        if renderer:
            used["renderer"] += spent
    return {k: 100.0 * v / TICKS / elapsed for k, v in used.items()}


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    work = tempfile.mkdtemp(prefix="cuewire-overlay-cpu-")
    port = free_port()
    nml = os.path.join(work, "collection.nml")
    with open(nml, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8" standalone="no" ?>\n<NML VERSION="19"><COLLECTION ENTRIES="20">' +
                "".join('<ENTRY TITLE="Track %d" ARTIST="Artist %d"><ALBUM TITLE="Album %d"></ALBUM>'
                        '<INFO GENRE="House" KEY="8A" RELEASE_DATE="2020/1/1"></INFO><TEMPO BPM="124"></TEMPO></ENTRY>'
                        % (i, i, i) for i in range(40)) + "</COLLECTION></NML>\n")
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump({"apiUrl": "http://127.0.0.1:9", "broadcastPort": port, "traktorCollection": nml,
                   "overlayDetails": ["album", "year", "bpm", "key"]}, f)
    env = dict(os.environ, CUEWIRE_ITUNES_URL="http://127.0.0.1:9", CUEWIRE_DEEZER_URL="http://127.0.0.1:9")
    app = subprocess.Popen([binary, "--config", os.path.join(work, "config.json")], cwd=work, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    driver = chromium(work, 1920, 1080)
    rows = []
    try:
        wait(lambda: listening(port), 15)
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 1920, "height": 1080, "deviceScaleFactor": 1, "mobile": False})
        for design in DESIGNS:
            admin(port, "Artist 0 - Track 0")
            driver.get("http://127.0.0.1:%d/overlay?design=%s" % (port, design))
            wait(lambda: driver.execute_script("return document.getElementById('title') && "
                                               "document.getElementById('title').textContent") == "Track 0", 10)
            time.sleep(2)  # the arrival and the first history settled
            quiet = cpu_during(seconds)
            busy = cpu_during(seconds, lambda i: admin(port, "Artist %d - Track %d" % (i + 1, i + 1)))
            time.sleep(2)  # the last change's arrival
            running = driver.execute_script("return document.getAnimations().filter(a => a.playState === 'running')"
                                            ".length")
            rows.append((design, quiet, busy, running))
    finally:
        driver.quit()
        app.terminate()
        app.wait(10)
        shutil.rmtree(work, ignore_errors=True)
    print("%-11s %22s %22s  %s" % ("design", "quiet: renderer / all", "20 changes: renderer / all", "moving after"))
    base = rows[0]
    for design, quiet, busy, running in rows:
        print("%-11s %9.2f%% / %6.2f%%   %9.2f%% / %6.2f%%   %d  (changes: %.1fx the card's)" % (
            design, quiet["renderer"], quiet["all"], busy["renderer"], busy["all"], running,
            busy["all"] / base[2]["all"] if base[2]["all"] else 0.0))


if __name__ == "__main__":
    main()

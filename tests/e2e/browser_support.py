"""What the browser tests share: their checks, ports, waits, admin updates and the browser."""
import base64
import os
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)), flush=True)
    if not ok:
        failures.append(name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def admin(port, song, password="plumbax"):
    query = urllib.parse.urlencode({"mode": "updinfo", "song": song})
    request = urllib.request.Request("http://127.0.0.1:%d/admin/metadata?%s" % (port, query))
    request.add_header("Authorization", "Basic " + base64.b64encode(("source:" + password).encode()).decode())
    with urllib.request.urlopen(request, timeout=10) as answer:
        answer.read()


def settings_link(binary, config):
    """The settings page's link with its key, as `cuewire --settings-link` prints it."""
    out = subprocess.run([binary, "--config", config, "--settings-link"], capture_output=True, text=True, timeout=20,
                         stdin=subprocess.DEVNULL)
    return out.stdout.strip()


def wait(condition, limit):
    """Polls until condition() is true; returns the seconds it took, or None."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if condition():
            return time.monotonic() - start
        time.sleep(0.02)
    return None


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def chromium(work, width, height, language="de"):
    """Debian's headless Chromium through chromedriver, at width x height, asking for `language`."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--hide-scrollbars", "--force-device-scale-factor=1", "--window-size=%d,%d" % (width, height),
                 "--lang=" + language, "--user-data-dir=" + os.path.join(work, "chromium-" + language)):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {"intl.accept_languages": language})
    return webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))


def stop(app, log, work):
    """Ends the binary; prints its log when a check failed; removes the test's folder."""
    app.terminate()
    app.wait(10)
    if failures:
        log.seek(0)
        print(log.read())
    shutil.rmtree(work, ignore_errors=True)

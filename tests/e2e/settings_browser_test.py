#!/usr/bin/python3
"""The settings page in a real browser, as the DJ opens it from the window or the start lines.

Starts the real binary with a config that has a member of somebody else's, opens /settings in
Debian's headless Chromium through chromedriver at 1280 x 800, changes every kind of field
(a text, a number, a switch, a path, the collection, the volumes map) and saves; checks the
file, what applies at once, a wrong value named beside its field,
the copy buttons, the overlay preview with the options chosen, the test card, the port moved to
a free one, and the refusals (a foreign Host, no token, a foreign Origin). Each check prints
"ok NAME" or "FAIL NAME"; the exit status is 1 when one failed.

    settings_browser_test.py CUEWIRE_BINARY [SCREENSHOT_FOLDER]

With a screenshot folder, the page is photographed at 1280 x 800 in German and in English.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from browser_support import admin, check, chromium, failures, free_port, listening, settings_link, stop, wait
from forward import Forward

NML = """<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<NML VERSION="19"><COLLECTION ENTRIES="1">
<ENTRY TITLE="Kerala" ARTIST="Bonobo"><LOCATION DIR="/:Music/:" FILE="kerala.mp3" VOLUME="C:"></LOCATION>
<ALBUM TITLE="Migration"></ALBUM><INFO GENRE="Electronic" KEY="8A"></INFO><TEMPO BPM="124"></TEMPO></ENTRY>
</COLLECTION></NML>
"""


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def get(port, path, headers=None):
    """Status and body of a GET."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=5) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def post(port, path, body, headers):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body.encode(), method="POST",
                                     headers=dict(headers, **{"Content-Type": "application/json"}))
    try:
        with urllib.request.urlopen(request, timeout=5) as answer:
            return answer.status
    except urllib.error.HTTPError as e:
        return e.code


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def set_value(driver, element_id, value):
    """Types into a field as a person would: the value, then the events a typed change sends."""
    js(driver, "const e = document.getElementById(arguments[0]); e.value = arguments[1];"
               "e.dispatchEvent(new Event('input', {bubbles: true})); e.dispatchEvent(new Event('change', {bubbles: true}));",
       element_id, value)


def click(driver, element_id):
    js(driver, "document.getElementById(arguments[0]).click()", element_id)


def status_text(driver):
    return js(driver, "return document.getElementById('status').textContent")


def save(driver):
    js(driver, "document.getElementById('status').textContent = ''")
    click(driver, "save")
    wait(lambda: status_text(driver) not in ("", "Speichere\u2026", "Saving\u2026"), 10)
    return status_text(driver)


def preview_state(driver):
    """The card in the preview frame: its classes, title and details line."""
    return js(driver, """
        const f = document.getElementById('previewFrame');
        const d = f.contentDocument;
        if (!d || !d.getElementById('card')) return null;
        return {classes: d.getElementById('card').className, title: d.getElementById('title').textContent,
                details: d.getElementById('details').textContent};""")


def start_with(binary, folder, settings):
    """The binary in `folder` on a free port with `settings` in its config.json, and a browser
    at 1280 x 800 in `folder`'s parent: the binary, its port, its log, its config's path and the browser."""
    config = os.path.join(folder, "config.json")
    port = free_port()
    with open(config, "w") as f:
        json.dump(dict({"apiUrl": "http://127.0.0.1:9", "broadcastPort": port}, **settings), f, indent=2)
    log = open(os.path.join(folder, "cuewire.log"), "w+")
    app = subprocess.Popen([binary, "--config", config], cwd=folder, stdout=log, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL)
    driver = chromium(os.path.dirname(folder), 1280, 800)
    check("the binary listens", wait(lambda: listening(port), 15) is not None)
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
    return app, port, log, config, driver


def main():
    binary, shots = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else None)
    work = tempfile.mkdtemp(prefix="cuewire-settings-")
    folder = os.path.join(work, "app")
    os.makedirs(folder)
    with open(os.path.join(folder, "collection.nml"), "w") as f:
        f.write(NML)
    app, port, log, config, driver = start_with(binary, folder, {"streamDeck": {"page": 2, "keys": [1, 2]}})
    try:
        driver.execute_cdp_cmd("Browser.grantPermissions", {"permissions": ["clipboardReadWrite",
                                                                            "clipboardSanitizedWrite"]})
        page = "http://127.0.0.1:%d/settings" % port
        status, refused = get(port, "/settings")
        check("without the key: 403 and a page that says how to open it",
              status == 403 and "cuewire --settings-link" in refused and "plumbax" not in refused, refused)
        link = settings_link(binary, config)
        check("--settings-link prints the link with the key", link.startswith(page + "?key="), link)
        driver.get(link)
        check("the key leaves the address bar", driver.current_url == page, driver.current_url)
        cookies = [c for c in driver.get_cookies() if c["name"].startswith("cuewire-")]
        check("the page keeps the key in a cookie of its own", len(cookies) == 1 and cookies[0]["httpOnly"] and
              cookies[0].get("sameSite") == "Strict" and cookies[0]["path"] == "/settings", cookies)
        check("no script can read it", js(driver, "return document.cookie") == "")
        owner_cookie = "%s=%s" % (cookies[0]["name"], cookies[0]["value"]) if cookies else ""
        check("the page is German", js(driver, "return document.getElementById('heading').textContent") ==
              "Cuewire Einstellungen")
        check("every key has its field", js(driver, "return document.querySelectorAll('.field .help').length") == 36)
        if shots:
            time.sleep(1)
            driver.save_screenshot(os.path.join(shots, "settings-de.png"))
            print("shot " + os.path.join(shots, "settings-de.png"))
        check("the password shows masked", js(driver, "return document.getElementById('f-broadcastPass').type") ==
              "password")
        click(driver, "f-broadcastPass")
        js(driver, "document.querySelector('#g-traktor button').click()")  # "Anzeigen"
        check("Anzeigen shows it", js(driver, "return document.getElementById('f-broadcastPass').type") == "text")
        js(driver, "document.querySelectorAll('#g-traktor button')[1].click()")  # "Neues Passwort"
        fresh = js(driver, "return document.getElementById('f-broadcastPass').value")
        check("Neues Passwort makes 20 characters", len(fresh) == 20 and fresh != "plumbax", fresh)
        rows = js(driver, "return [...document.querySelectorAll('#traktorCopy tr')].map(r => [r.cells[0].textContent, "
                          "r.cells[1].textContent])")
        lan = [r for r in rows[1:] if r[0] == ""]
        check("the Traktor group shows what to type", rows[:1] == [["Adresse", "127.0.0.1 nur auf diesem Rechner"]] and
              all(r[1].endswith(" von einem anderen Rechner") for r in lan) and
              rows[1 + len(lan):] == [["Port", str(port)], ["Mount", "/traktor"], ["Passwort", fresh],
                                      ["Format", "Ogg Vorbis"]], rows)
        port_button = "document.querySelectorAll('#traktorCopy button')[%d]" % (1 + len(lan))
        js(driver, port_button + ".click()")
        check("a copy button says it copied", wait(lambda: js(driver, "return " + port_button + ".textContent") ==
                                                   "Kopiert", 3) is not None)
        clip = js(driver, "return navigator.clipboard.readText().then(t => t, () => null)")
        check("the port is on the clipboard", clip == str(port), clip)

        # The overlay page put together: options, URL for OBS and the preview.
        check("the preview shows a sample while nothing plays",
              wait(lambda: (preview_state(driver) or {}).get("title") == "Test Signal", 10) is not None,
              preview_state(driver))
        # An overlay page open in OBS (another tab here) takes the look once it is saved.
        settings_tab = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get("http://127.0.0.1:%d/overlay" % port)
        obs_tab = driver.current_window_handle
        check("the open overlay starts with the saved look",
              wait(lambda: (js(driver, "return document.getElementById('card') && document.getElementById('card')"
                                       ".className") or "").split() == ["box", "hidden", "t-slide"], 5)
              is not None, js(driver, "return document.getElementById('card').className"))
        js(driver, "window.notReloaded = true")
        driver.switch_to.window(settings_tab)
        set_value(driver, "f-overlayDesign", "lowerthird")
        set_value(driver, "f-overlayAlign", "right")
        js(driver, "document.getElementById('f-overlayCover').click();"
                   "const boxes = document.querySelectorAll('#g-overlayPage .field input[type=checkbox][value]');"
                   "boxes[0].click(); boxes[4].click();")  # cover off, album, bpm
        url = js(driver, "return document.querySelector('#obsCopy td.value').firstChild.textContent")
        check("the URL for OBS stays the page's own", url == "http://127.0.0.1:%d/overlay" % port, url)
        check("the preview shows the options chosen", wait(lambda: (preview_state(driver) or {}).get("classes", "")
                                                          .split() and {"right", "nocover"} <=
                                                          set(preview_state(driver)["classes"].split()) and
                                                          preview_state(driver)["details"] ==
                                                          "Night Drive \u00b7 124\u00a0BPM", 10) is not None,
              preview_state(driver))
        said = save(driver)
        check("the look is saved and applies now, the new password with the next connection",
              said == "Gespeichert. Sofort wirksam: Design, Ausrichtung, Cover, Details. Ab der n\u00e4chsten Verbindung: "
                      "Passwort.", said)
        saved = read_json(config)
        check("the file holds the look", saved.get("overlayDesign") == "lowerthird" and
              saved.get("overlayAlign") == "right" and saved.get("overlayCover") is False and
              saved.get("overlayDetails") == ["album", "bpm"], saved)
        driver.switch_to.window(obs_tab)
        classes = wait(lambda: {"right", "nocover"} <= set(js(driver, "return document.getElementById('card')"
                                                                     ".className").split()) and
                       js(driver, "return document.body.classList.contains('d-lowerthird')"), 3)
        check("the open overlay changed without a reload", classes is not None and
              js(driver, "return window.notReloaded === true"), js(driver, "return document.getElementById('card')"
                                                                           ".className"))
        # The gallery: a tile per design; a click chooses it, "Übernehmen" puts it on the open page.
        driver.switch_to.window(settings_tab)
        names = js(driver, "return [...document.querySelectorAll('#gallery .tile')].map(t => t.dataset.design)")
        check("the gallery has every design", names == ["card", "lowerthird", "line", "square", "history"], names)
        js(driver, "document.querySelector('#gallery .tile[data-design=line]').click()")
        check("a tile chooses its design", js(driver, "return document.getElementById('f-overlayDesign').value") ==
              "line" and js(driver, "return document.querySelector('#gallery .chosen').dataset.design") == "line")
        click(driver, "applyLook")
        check("\u00dcbernehmen says it applied", wait(lambda: js(driver, "return document.getElementById('applyStatus')"
                                                                   ".textContent").startswith("\u00dcbernommen"), 5)
              is not None, js(driver, "return document.getElementById('applyStatus').textContent"))
        driver.switch_to.window(obs_tab)
        check("... and the open overlay has it", wait(lambda: js(driver, "return document.body.classList"
                                                                         ".contains('d-line')"), 3) is not None and
              js(driver, "return window.notReloaded === true"))
        check("... saved as the design", read_json(config).get("overlayDesign") == "line")
        driver.close()
        driver.switch_to.window(settings_tab)
        driver.get(page)
        check("a reload keeps the look", js(driver, "return [document.getElementById('f-overlayAlign').value, "
                                                    "document.getElementById('f-overlayCover').checked, "
                                                    "document.getElementById('f-overlayDesign').value]") ==
              ["right", False, "line"])
        labels = js(driver, "return [...document.querySelectorAll('#g-overlayPage label')].map(l => l.textContent.trim())")
        check("the details are named in German", {"Album", "Label", "Genre", "Jahr", "BPM", "Tonart"} <= set(labels),
              labels)
        # Off Windows: no tray to start in, no Traktor collection of its own to find.
        check("Minimiert starten is a Windows setting", js(driver, "return document.getElementById("
                                                                   "'f-autoStartMinimized').closest('.field').hidden"))
        options = js(driver, "return [...document.querySelectorAll('#g-collection select option')].map(o => o.value)")
        check("the collection is a path or off", options == ["path", "off"], options)
        js(driver, "document.querySelector('#obsCopy button').click()")
        clip = js(driver, "return navigator.clipboard.readText().then(t => t, () => null)")
        check("the OBS URL is on the clipboard", clip == url, clip)
        if shots:
            js(driver, "document.getElementById('g-overlayPage').scrollIntoView()")
            time.sleep(1)
            driver.save_screenshot(os.path.join(shots, "settings-overlay-de.png"))
            print("shot " + os.path.join(shots, "settings-overlay-de.png"))

        # Every kind of field changed and saved.
        set_value(driver, "f-nowPlayingFormat", "{title} / {artist}")
        set_value(driver, "f-nowPlayingFile", "np.txt")
        set_value(driver, "f-announceDelay", "1.5")
        click(driver, "f-tracklist")
        js(driver, "const s = document.querySelector('#g-collection select'); s.value = 'path';"
                   "s.dispatchEvent(new Event('change', {bubbles: true}));")
        js(driver, "document.querySelector('#g-collection .row input').value = arguments[0]",
           os.path.join(folder, "collection.nml"))
        js(driver, "[...document.querySelectorAll('#g-collection button')].find(b => b.textContent === "
                   "'Laufwerk hinzuf\u00fcgen').click()")
        js(driver, "const i = document.querySelectorAll('.volumes .pair input'); i[0].value = 'C:';"
                   "i[1].value = arguments[0]", folder)
        said = save(driver)
        check("saved, saying what applies", said.startswith("Gespeichert. Sofort wirksam: ") and
              "Verbindung" not in said, said)
        saved = read_json(config)
        check("the file holds the new values", saved.get("nowPlayingFormat") == "{title} / {artist}" and
              saved.get("nowPlayingFile") == "np.txt" and saved.get("announceDelay") == 1.5 and
              saved.get("tracklist") is True and saved.get("broadcastPass") == fresh and
              saved.get("traktorCollection") == os.path.join(folder, "collection.nml") and
              saved.get("traktorVolumes") == {"C:": folder}, saved)
        check("a member of somebody else's stays", saved.get("streamDeck") == {"page": 2, "keys": [1, 2]}, saved)
        check("the collection is read again", wait(lambda: "1 Titel" in js(
            driver, "return document.getElementById('collection').textContent"), 10) is not None,
              js(driver, "return document.getElementById('collection').textContent"))
        check("its path may break at each separator", js(driver, "return document.querySelectorAll("
                                                                 "'#collection wbr').length") >=
              os.path.join(folder, "collection.nml").count("/"))

        # The saved delay is for the chat and Discord: the DJ's view and the picture follow at once.
        admin(port, "Bonobo - Kerala", fresh)
        check("the DJ sees the track at once", "Kerala" in get(port, "/status")[1])
        took = wait(lambda: json.loads(get(port, "/nowplaying.json")[1])["title"] == "Kerala", 5)
        check("the picture too, the delay notwithstanding", took is not None and took < 0.5, took)
        check("the now-playing file has the new format", wait(lambda: read_text(os.path.join(folder, "np.txt")) ==
                                                              "Kerala / Bonobo", 5) is not None,
              read_text(os.path.join(folder, "np.txt")))
        check("the state shows the track", wait(lambda: js(driver, "return document.getElementById('trackText')"
                                                                   ".textContent") == "Bonobo \u2013 Kerala", 5)
              is not None)
        check("the log reaches the page, warnings marked",
              js(driver, "return [...document.querySelectorAll('#log span')].some(s => "
                         "s.textContent.includes('Settings saved'))") and
              js(driver, "return document.querySelectorAll('#log .warn').length") > 0)
        check("the password is nowhere in the state", fresh not in get(port, "/settings/state")[1])

        # The test card shows on the overlay pages and then what plays comes back.
        click(driver, "test")
        check("the test card shows", wait(lambda: (preview_state(driver) or {}).get("title") == "Test Signal", 5)
              is not None, preview_state(driver))
        check("then what plays", wait(lambda: (preview_state(driver) or {}).get("title") == "Kerala", 10)
              is not None, preview_state(driver))
        check("the test card leaves /nowplaying.json alone",
              json.loads(get(port, "/nowplaying.json")[1])["title"] == "Kerala")

        # A wrong value is named beside its field, and nothing is written.
        before = open(config, encoding="utf-8").read()
        set_value(driver, "f-announceDelay", "900")
        set_value(driver, "f-coverHost", "evil/host")
        said = save(driver)
        problem = js(driver, "return document.getElementById('p-announceDelay').textContent")
        check("a wrong value is named beside its field", problem == "Bitte eine Zahl von 0 bis 600 eingeben." and
              js(driver, "return document.getElementById('p-coverHost').textContent") != "", problem)
        check("the status says why", said == "Nicht gespeichert: siehe die rot markierten Felder.", said)
        check("the file stays as it was", open(config, encoding="utf-8").read() == before)
        set_value(driver, "f-announceDelay", "1.5")
        set_value(driver, "f-coverHost", "")

        # A change made elsewhere is not overwritten silently.
        with open(config, "a") as f:
            f.write("\n")
        said = save(driver)
        check("a change elsewhere is named", said.startswith("Nicht gespeichert: config.json wurde") and
              js(driver, "return document.getElementById('reload').hidden") is False, said)
        driver.get(page)  # the cookie, without the link
        check("the page opens again with its cookie", js(driver, "return document.getElementById('heading')"
                                                                 ".textContent") == "Cuewire Einstellungen")

        # Through an SSH tunnel's port (another port on this machine): the page works and a
        # save stays on it.
        tunnel = Forward(port)
        try:
            driver.get(link.replace(":%d/" % port, ":%d/" % tunnel.port))
            check("the page opens through a tunnel's port", driver.current_url == "http://127.0.0.1:%d/settings" %
                  tunnel.port and js(driver, "return document.getElementById('heading').textContent") ==
                  "Cuewire Einstellungen", driver.current_url)
            set_value(driver, "f-announceDelay", "2")
            said = save(driver)
            check("a save through the tunnel is saved and stays there", said.startswith("Gespeichert.") and
                  driver.current_url == "http://127.0.0.1:%d/settings" % tunnel.port, said + " " + driver.current_url)
        finally:
            tunnel.close()
        driver.get(page)

        # With the built-in default address nobody set up an overlay server: grey, not an alarm.
        set_value(driver, "f-apiUrl", "http://overlay.local:3000")
        said = save(driver)
        check("the default overlay address is saved", said.startswith("Gespeichert."), said)
        check("no overlay server set up is shown in grey",
              wait(lambda: js(driver, "return document.getElementById('overlayServer').textContent")
                   .startswith("keiner eingerichtet") and
                   js(driver, "return document.querySelectorAll('#overlayServer .dot.off').length") == 0, 5)
              is not None, js(driver, "return document.getElementById('overlayServer').textContent"))
        set_value(driver, "f-apiUrl", "http://127.0.0.1:9")
        save(driver)


        before = open(config, encoding="utf-8").read()
        token = js(driver, "return JSON.parse(document.getElementById('boot').textContent).token")
        own = {"Origin": "http://127.0.0.1:%d" % port, "X-Cuewire-Token": token, "Cookie": owner_cookie}
        body = json.dumps({"version": "", "values": {"broadcastPass": "evil"}})
        check("a foreign Host gets 403", get(port, "/settings", {"Host": "evil.example:%d" % port,
                                                                 "Cookie": owner_cookie})[0] == 403)
        check("a post without the token gets 403", post(port, "/settings", body, {"Origin": own["Origin"],
                                                                                  "Cookie": owner_cookie}) == 403)
        check("a foreign Origin gets 403", post(port, "/settings", body, dict(own, Origin="http://evil.example")) == 403)
        check("a post without the key gets 403", post(port, "/settings", body, dict(own, Cookie="")) == 403)
        status, refused = get(port, "/settings/state")
        check("the state without the key: 403, no password", status == 403 and fresh not in refused, refused)
        check("after the refusals the file is unchanged", open(config, encoding="utf-8").read() == before)

        # The port moves to a free one, and the page follows.
        new_port = free_port()
        set_value(driver, "f-broadcastPort", str(new_port))
        said = save(driver)
        check("the port is saved", "Port" in said, said)
        check("the page moves to the new port", wait(lambda: driver.current_url.startswith(
            "http://127.0.0.1:%d/settings" % new_port), 10) is not None, driver.current_url)
        check("the new port answers", get(new_port, "/status")[0] == 200)
        check("the old one is closed", wait(lambda: not listening(port), 5) is not None)

        english = chromium(work, 1280, 800, "en")
        try:
            english.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
            english.get(settings_link(binary, config))
            check("English where the browser asks for it",
                  js(english, "return document.getElementById('heading').textContent") == "Cuewire settings")
            if shots:
                time.sleep(1.5)
                english.save_screenshot(os.path.join(shots, "settings-en.png"))
                print("shot " + os.path.join(shots, "settings-en.png"))
            # "Neuer Schlüssel" here ends the session there; this page stays in.
            click(driver, "newKey")
            check("Neuer Schlüssel says what it did",
                  wait(lambda: js(driver, "return document.getElementById('newKeyStatus').textContent") ==
                       "Der neue Schlüssel gilt: alte Links und andere Browser sind abgemeldet.", 5) is not None,
                  js(driver, "return document.getElementById('newKeyStatus').textContent"))
            check("the other browser's page says it lost its access",
                  wait(lambda: "lost its access" in js(english, "return document.getElementById('banner').textContent"),
                       5) is not None)
            english.get("http://127.0.0.1:%d/settings" % new_port)
            check("the other browser is refused", "cuewire --settings-link" in english.page_source)
            driver.get("http://127.0.0.1:%d/settings" % new_port)
            check("this browser stays in", js(driver, "return document.getElementById('heading').textContent") ==
                  "Cuewire Einstellungen")
        finally:
            english.quit()
    finally:
        driver.quit()
        stop(app, log, work)
    return 1 if failures else 0


def home_server(binary, shots):
    """Cuewire on a home server (a network namespace of its own at 10.233.N.2, joined to this
    machine by a veth pair) and its settings page on the laptop (this machine) through an SSH
    tunnel's two ends: 127.0.0.1:18000 here to the server's sshd, which connects to
    127.0.0.1:8000 there. The page works and names the server's LAN address for Traktor and OBS."""
    n = os.getpid() % 250
    ns, near, far = "cuewire-home-%d" % n, "cwh%da" % n, "cwh%db" % n
    here, there = "10.233.%d.1" % n, "10.233.%d.2" % n
    work = tempfile.mkdtemp(prefix="cuewire-home-")
    config = os.path.join(work, "config.json")
    with open(config, "w") as f:
        json.dump({"apiUrl": "http://127.0.0.1:9", "broadcastPort": 8000}, f)
    log = open(os.path.join(work, "cuewire.log"), "w+")
    procs = []
    ip = lambda *a: subprocess.run(["ip"] + list(a), check=True, capture_output=True)
    try:
        ip("netns", "add", ns)
        ip("link", "add", near, "type", "veth", "peer", "name", far)
        ip("link", "set", far, "netns", ns)
        ip("addr", "add", here + "/30", "dev", near)
        ip("link", "set", near, "up")
        ip("-n", ns, "addr", "add", there + "/30", "dev", far)
        ip("-n", ns, "link", "set", far, "up")
        ip("-n", ns, "link", "set", "lo", "up")
        inside = ["ip", "netns", "exec", ns]
        procs.append(subprocess.Popen(inside + [binary, "--config", config], cwd=work, stdout=log,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))
        sshd = subprocess.Popen(inside + ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "forward.py"),
                                          there, "2222", "127.0.0.1", "8000"], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, text=True)
        procs.append(sshd)
        check("home server: the tunnel's far end runs", sshd.stdout.readline().strip() == "forwarding")
        try:
            laptop = Forward(2222, there, ("127.0.0.1", 18000))
        except OSError:
            laptop = Forward(2222, there)  # 18000 taken here: any port does
        overlay = "http://%s:8000/overlay" % there
        opened = wait(lambda: get_from(overlay)[0] == 200, 15)
        check("home server: its overlay answers at its LAN address", opened is not None)
        driver = chromium(work, 1280, 800)
        try:
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
            driver.execute_cdp_cmd("Browser.grantPermissions", {"permissions": ["clipboardReadWrite",
                                                                                "clipboardSanitizedWrite"]})
            link = settings_link(binary, config).replace("127.0.0.1:8000/", "127.0.0.1:%d/" % laptop.port)
            driver.get(link)
            check("home server: the page opens through the tunnel (Host 127.0.0.1:%d)" % laptop.port,
                  driver.current_url == "http://127.0.0.1:%d/settings" % laptop.port and
                  js(driver, "return document.getElementById('heading').textContent") == "Cuewire Einstellungen",
                  driver.current_url)
            rows = js(driver, "return [...document.querySelectorAll('#traktorCopy tr')].slice(0, 3).map(r => "
                              "[r.cells[0].textContent, r.cells[1].textContent])")
            check("home server: Traktor gets its LAN address, 127.0.0.1 marked",
                  rows == [["Adresse", "127.0.0.1 nur auf diesem Rechner"],
                           ["", there + " von einem anderen Rechner"], ["Port", "8000"]], rows)
            urls = js(driver, "return [...document.querySelectorAll('#obsCopy td.value')].map(c => c.textContent)")
            check("home server: OBS gets its LAN address at the server's port",
                  urls == ["http://127.0.0.1:8000/overlay nur auf diesem Rechner",
                           overlay + " von einem anderen Rechner"], urls)
            js(driver, "document.querySelectorAll('#obsCopy button')[1].click()")
            clip = js(driver, "return navigator.clipboard.readText().then(t => t, () => null)")
            check("home server: its copy button copies the URL alone", clip == overlay, clip)
            js(driver, "document.getElementById('traktorCopy').scrollIntoView({block: 'center'})")
            if shots:
                time.sleep(1)
                driver.save_screenshot(os.path.join(shots, "settings-tunnel-de.png"))
                print("shot " + os.path.join(shots, "settings-tunnel-de.png"))
            set_value(driver, "f-announceDelay", "3")
            said = save(driver)
            check("home server: a save through the tunnel is saved", said.startswith("Gespeichert."), said)
        finally:
            driver.quit()
            laptop.close()
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
        subprocess.run(["ip", "link", "del", near], capture_output=True)
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        if failures:
            log.seek(0)
            print(log.read())
        shutil.rmtree(work, ignore_errors=True)


class StubStation:
    """A radio server's source port: answers a PUT with 100 Continue and takes what comes."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.heads = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            part = conn.recv(1)
            if not part:
                return
            head += part
        self.heads.append(head.decode("latin-1"))
        conn.sendall(b"HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n")
        while conn.recv(65536):
            pass
        conn.close()


def relay_rows(driver):
    return js(driver, "return Array.from(document.querySelectorAll('#g-relay .relay')).map(function (r) {"
                      " const i = r.querySelectorAll('input'); return {name: i[0].value, url: i[1].value, user: i[2].value,"
                      " password: i[3].value, placeholder: i[3].placeholder, state: r.querySelector('.relayState').textContent};"
                      " })")


def type_into_relay(driver, row, column, value):
    js(driver, "const i = document.querySelectorAll('#g-relay .relay')[arguments[0]].querySelectorAll('input')[arguments[1]];"
               " i.value = arguments[2]; i.dispatchEvent(new Event('input', {bubbles: true}));", row, column, value)


def relays_part(binary, shots):
    """The relays on the page: listed with their state, edited and saved; their passwords never
    reach the page; Cuewire itself refused as a target."""
    work = tempfile.mkdtemp(prefix="cuewire-relays-")
    folder = os.path.join(work, "app")
    os.makedirs(folder)
    station = StubStation()
    secret = "very-secret-station-pw"
    app, port, log, config, driver = start_with(binary, folder, {
        "relays": [{"name": "Radio", "url": "http://127.0.0.1:%d/live" % station.port, "user": "dj", "password": secret}]})
    try:
        driver.get(settings_link(binary, config))
        rows = relay_rows(driver)
        check("the target is listed with its name, URL and user", [(r["name"], r["url"], r["user"]) for r in rows] ==
              [("Radio", "http://127.0.0.1:%d/live" % station.port, "dj")], rows)
        check("its password is not on the page, only that one is saved",
              secret not in driver.page_source and rows[0]["password"] == "" and
              rows[0]["placeholder"].startswith("gespeichert"), rows)
        cookie = [c for c in driver.get_cookies() if c["name"].startswith("cuewire-")][0]
        state = get(port, "/settings/state", {"Cookie": "%s=%s" % (cookie["name"], cookie["value"])})[1]
        check("... nor in the page's state", secret not in state and '"name":"Radio"' in state, state[:300])
        check("its state: waiting for Traktor", wait(lambda: "wartet auf Traktor" in relay_rows(driver)[0]["state"], 5)
              is not None, relay_rows(driver))

        # A source streams: the target streams too, and the page says so.
        source = socket.create_connection(("127.0.0.1", port), timeout=10)
        source.sendall(b"SOURCE /traktor HTTP/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n"
                       b"Content-Type: application/ogg\r\nice-name: Friday\r\n\r\n")
        source.recv(64)
        source.sendall(ogg_silence(folder))
        check("while Traktor streams, the page shows it streaming",
              wait(lambda: relay_rows(driver)[0]["state"].startswith("sendet"), 10) is not None, relay_rows(driver))
        check("the station got its own source request with the DJ's credentials",
              any(h.startswith("PUT /live HTTP/1.1") and "ice-name: Friday" in h for h in station.heads), station.heads)
        if shots:
            js(driver, "document.getElementById('g-relay').scrollIntoView()")
            time.sleep(0.5)
            driver.save_screenshot(os.path.join(shots, "settings-relays-de.png"))
            print("shot " + os.path.join(shots, "settings-relays-de.png"))
        source.close()

        # Renamed and saved: its password stays.
        type_into_relay(driver, 0, 0, "Radio FM")
        said = save(driver)
        saved = read_json(config)["relays"]
        check("a renamed target keeps its password", said.startswith("Gespeichert.") and
              saved == [{"name": "Radio FM", "url": "http://127.0.0.1:%d/live" % station.port, "user": "dj",
                         "password": secret}], (said, saved))

        # Cuewire itself as a target: named beside the field, nothing written.
        before = open(config, encoding="utf-8").read()
        js(driver, "Array.from(document.querySelectorAll('#g-relay button')).find(function (b) {"
                   " return b.textContent === 'Ziel hinzufügen'; }).click()")
        type_into_relay(driver, 1, 0, "Loop")
        type_into_relay(driver, 1, 1, "http://localhost:%d/traktor" % port)
        type_into_relay(driver, 1, 3, "x")
        said = save(driver)
        problem = js(driver, "return document.getElementById('p-relays').textContent")
        check("Cuewire itself is refused as a target, beside the field",
              "Cuewire selbst" in problem and said.startswith("Nicht gespeichert"), (problem, said))
        check("... and nothing is written", open(config, encoding="utf-8").read() == before)
        check("no password reached the log", secret not in open(log.name, encoding="utf-8").read())
    finally:
        driver.quit()
        stop(app, log, work)


def ogg_silence(work):
    """A second of silence as Ogg Vorbis."""
    wav, ogg = os.path.join(work, "silence.wav"), os.path.join(work, "silence.ogg")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "1", wav],
                   check=True)
    subprocess.run(["oggenc", "-Q", "-a", "Bonobo", "-t", "Kerala", "-o", ogg, wav], check=True)
    with open(ogg, "rb") as f:
        return f.read()


def get_from(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            return answer.status, answer.read()
    except (urllib.error.URLError, OSError):
        return None, b""


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


if __name__ == "__main__":
    status = main()
    relays_part(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
    if os.geteuid() == 0:
        home_server(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
    elif os.environ.get("CI") == "true":
        check("a home server in a network namespace needs root (with CI=true every part must run)", False)
    else:
        print("skip the home server: a network namespace needs root")
    sys.exit(1 if failures else status)

#!/usr/bin/env python3
"""The relays and the set's recording with real servers: Debian's Icecast 2.4 and Liquidsoap's
harbor, each started here on loopback with a config of its own (as an unprivileged account when
this runs as root), fed by the real binary while `shout` streams a chained Ogg Vorbis set into it.

A listener pulls Icecast's mount with curl and every track must decode; Icecast's status must name
each track as it changes; the harbor must decode the whole set; a wrong password is said once.
Then the faults: Icecast stopped (SIGSTOP) for 20 s while the set goes on, and Icecast killed and
started again: the tracks are published meanwhile and a new listener decodes each time.
The recording of the first set: ogginfo finds no error, the cue sheet's times are the tracklist's."""
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_support import check as plain_check, failures, free_port, listening, wait  # noqa: E402
from radio_servers import as_servers_account, icecast_config, test_certificates  # noqa: E402

def check(name, ok, detail=""):
    plain_check(time.strftime("%H:%M:%S ") + name, ok, detail)


ICECAST_PASS = "relay-secret-1"
HARBOR_PASS = "harbor-secret-2"


def harbor_script(folder, port):
    path = os.path.join(folder, "harbor.liq")
    with open(path, "w") as f:
        f.write("""settings.log.file.set(false)
settings.log.stdout.set(true)
settings.log.level.set(3)
s = input.harbor("live", port=%d, password="%s")
output.file(%%wav, "%s", append=true, fallible=true, s)
""" % (port, HARBOR_PASS, os.path.join(folder, "harbor.wav")))
    return path


def tone_track(folder, n, seconds):
    """A tone of its own as Ogg Vorbis, tagged with its track."""
    wav, ogg = os.path.join(folder, "t%d.wav" % n), os.path.join(folder, "t%d.ogg" % n)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=%d:duration=%d" % (220 + 40 * n, seconds),
                    "-ac", "2", "-ar", "44100", wav], check=True)
    subprocess.run(["oggenc", "-Q", "-q", "2", "-a", "Artist %d" % n, "-t", "Title %d" % n, "-o", ogg, wav], check=True)
    with open(ogg, "rb") as f:
        return f.read()


def stream_set(work, port, data):
    """shout streaming `data` to Cuewire's mount in real time, as Traktor does."""
    path = os.path.join(work, "set.ogg")
    with open(path, "wb") as f:
        f.write(data)
    with open(path, "rb") as f:
        return subprocess.Popen(["shout", "--format", "ogg", "-H", "127.0.0.1", "-P", str(port), "--mount", "/traktor",
                                 "--user", "source", "--pass", "plumbax"], stdin=f)


def ogg_seconds(path):
    """The playback length of every logical stream of an Ogg file together, by ogginfo."""
    info = subprocess.run(["ogginfo", path], capture_output=True, text=True).stdout
    return sum(int(m) * 60 + float(s) for m, s in re.findall(r"Playback length: (\d+)m:([\d.]+)s", info))


def listener_decodes(path):
    """A listener's capture, cut off by its end: oggdec decodes it, ogginfo finds no hole or error and
    no stream without its end but the last. Its seconds of sound."""
    decoded = subprocess.run(["oggdec", "-Q", "-o", os.devnull, path], capture_output=True, text=True)
    info = subprocess.run(["ogginfo", path], capture_output=True, text=True).stdout
    streams = len(re.findall(r"New logical stream", info))
    warnings = [w for w in re.findall(r"(?:WARNING|ERROR).*", info) if w != "WARNING: EOS not set on stream %d" % streams]
    return decoded.returncode == 0 and streams > 0 and not warnings, ogg_seconds(path), (decoded.stderr, warnings)


class UntrustedServer:
    """A TLS server with a certificate nobody trusts: counts the bytes it gets after a handshake
    (a client that checks certificates never completes one, so it sends none)."""

    def __init__(self, cert, key):
        import ssl
        import threading
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.received = 0
        self.handshakes = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            try:
                with self.context.wrap_socket(conn, server_side=True) as tls:
                    self.handshakes += 1
                    tls.settimeout(5)
                    while True:
                        data = tls.recv(4096)
                        if not data:
                            break
                        self.received += len(data)
            except OSError:
                pass


def target(name, url, password):
    """A relay target as config.json has it."""
    return {"name": name, "url": url, "user": "source", "password": password}


def write_config(home, config):
    """config.json in `home`, and the log file beside it: (config's path, log's path, log open for writing)."""
    path = os.path.join(home, "config.json")
    with open(path, "w") as f:
        json.dump(config, f)
    log_path = os.path.join(home, "cuewire.log")
    return path, log_path, open(log_path, "w+")


def check_wrong_password(text, ic_logs, mount):
    """The target "Wrong" (a wrong password for Icecast's `mount`): said once in `text`, tried once."""
    check("a wrong password is said once", text.count('Relay "Wrong": ') == 1 and
          "refused the user or password" in text, [l for l in text.splitlines() if "Wrong" in l])
    access = log_text(os.path.join(ic_logs, "access.log"))
    check("... and tried once", len(re.findall(r'"(PUT|SOURCE) %s' % mount, access)) == 1,
          [l for l in access.splitlines() if mount in l])


def check_refused(text, name, server, what, handshake_ends_first):
    """The target `name` at `server` (an UntrustedServer) named as refused for its certificate, and
    not a byte of the request sent. A client that checks during the handshake ends it before the
    server's side completes; one that checks after it (Schannel) still sends nothing."""
    check("%s is refused, and gets no byte" % what,
          'Relay "%s": localhost:%d not reached: the server\'s certificate was refused' % (name, server.port) in text
          and server.received == 0 and (not handshake_ends_first or server.handshakes == 0),
          ([l for l in text.splitlines() if name in l], server.handshakes, server.received))


def stop(*processes):
    """Ends each process that runs, killing one that takes more than 10 s."""
    for p in processes:
        if p is not None and p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


def whole_pages(data):
    """True when `data` is Ogg pages and nothing else, the last one whole."""
    at = 0
    while at < len(data):
        if data[at:at + 4] != b"OggS" or at + 27 > len(data):
            return False
        segments = data[at + 26]
        if at + 27 + segments > len(data):
            return False
        at += 27 + segments + sum(data[at + 27:at + 27 + segments])
    return at == len(data)


def mount_up(port, mount):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/status-json.xsl" % port, timeout=3) as r:
            stats = json.loads(r.read().decode("utf-8", "replace"))["icestats"]
    except (OSError, ValueError, KeyError):
        return False
    sources = stats.get("source", [])
    sources = sources if isinstance(sources, list) else [sources]
    return any(s.get("listenurl", "").endswith(mount) for s in sources)


def status_titles(port, mount="/live"):
    """'Artist - Title' of `mount` as Icecast's status names it, or None."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/status-json.xsl" % port, timeout=3) as r:
            sources = json.loads(r.read().decode("utf-8", "replace"))["icestats"].get("source", [])
    except (OSError, ValueError, KeyError):
        return None
    source = next((s for s in (sources if isinstance(sources, list) else [sources])
                   if s.get("listenurl", "").endswith(mount)), None)
    return source and "%s - %s" % (source.get("artist", ""), source.get("title", ""))


def pull(port, mount, into):
    """A listener of Icecast's `mount` for at most 40 s, its bytes into the file `into`."""
    return subprocess.Popen(["curl", "-s", "-o", into, "--max-time", "40", "http://127.0.0.1:%d%s" % (port, mount)])


def titles_while(shout, port, mount):
    """The titles Icecast's status names for `mount` while `shout` streams (at most 40 s)."""
    seen = set()
    end = time.monotonic() + 40
    while shout.poll() is None and time.monotonic() < end:
        title = status_titles(port, mount)
        if title:
            seen.add(title)
        time.sleep(0.2)
    return seen


def decodes(path):
    """ffmpeg decodes the file without a word of complaint; its duration in seconds."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True, text=True)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                           capture_output=True, text=True)
    try:
        duration = float(probe.stdout.strip())
    except ValueError:
        duration = 0.0
    return out.returncode == 0 and out.stderr.strip() == "", duration, out.stderr[-500:]


def listen(port, seconds, into):
    """What Icecast's mount gives a new listener in `seconds`."""
    subprocess.run(["curl", "-s", "-o", into, "--max-time", str(seconds), "http://127.0.0.1:%d/live" % port])
    return into


def fetch(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def nowplaying(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/nowplaying.json" % port, timeout=3) as r:
            return json.loads(r.read()).get("title")
    except (OSError, ValueError):
        return None


def log_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="cuewire-relay-")
    os.chmod(work, 0o755)
    ic_port, ic_tls, lq_port, port = free_port(), free_port(), free_port(), free_port()
    certs = os.path.join(work, "certs")
    os.makedirs(certs)
    ca, server_pem, self_pem, self_key = test_certificates(certs)
    untrusted = UntrustedServer(self_pem, self_key)
    ic_xml, ic_logs = icecast_config(work, ic_port, ICECAST_PASS, tls=(ic_tls, server_pem))
    liq = harbor_script(work, lq_port)
    prefix = as_servers_account(work)
    servers_env = dict(os.environ, HOME=work)
    start_icecast = lambda: subprocess.Popen(prefix + ["icecast2", "-c", ic_xml], stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL, env=servers_env)
    icecast = start_icecast()
    harbor_log = open(os.path.join(work, "harbor.log"), "w+")
    harbor = subprocess.Popen(prefix + ["liquidsoap", liq], stdout=harbor_log, stderr=subprocess.STDOUT, env=servers_env)

    home = os.path.join(work, "cuewire")
    os.makedirs(home)
    tracklists = os.path.join(home, "tracklists")
    config = {
        "broadcastPort": port, "tracklist": True, "tracklistFolder": tracklists, "recordSets": True,
        "apiUrl": "http://127.0.0.1:9/",
        "relays": [
            target("Icecast", "http://127.0.0.1:%d/live" % ic_port, ICECAST_PASS),
            target("Harbor", "http://127.0.0.1:%d/live" % lq_port, HARBOR_PASS),
            target("Wrong", "http://127.0.0.1:%d/wrong" % ic_port, "not-it"),
            # Over TLS: the same Icecast's TLS socket (its certificate from the test's authority), and a
            # server whose certificate nobody signed, which must get nothing, its password least of all.
            target("Secure", "https://127.0.0.1:%d/secure" % ic_tls, ICECAST_PASS),
            target("Untrusted", "https://localhost:%d/x" % untrusted.port, "untrusted-secret"),
        ],
    }
    config_path, log_path, log = write_config(home, config)
    app = subprocess.Popen([binary, "--config", config_path], cwd=home, stdout=log,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                           env=dict(os.environ, CUEWIRE_ITUNES_URL="http://127.0.0.1:9", CUEWIRE_DEEZER_URL="http://127.0.0.1:9",
                                    CUEWIRE_TEST_CA_FILE=ca))
    shout = None
    try:
        check("Icecast, the harbor and Cuewire listen",
              wait(lambda: listening(ic_port) and listening(lq_port) and listening(port), 30) is not None)

        # The set: three tracks of 8 s, chained, streamed in real time as Traktor does.
        first = b"".join(tone_track(work, n, 8) for n in (1, 2, 3))
        shout = stream_set(work, port, first)
        check("Icecast gets the relayed mount", wait(lambda: status_titles(ic_port) not in (None, " - "), 10) is not None)
        listener = pull(ic_port, "/live", os.path.join(work, "listener.ogg"))
        check("Icecast gets the mount relayed over TLS", wait(lambda: mount_up(ic_port, "/secure"), 10) is not None)
        secure_listener = pull(ic_port, "/secure", os.path.join(work, "secure.ogg"))
        seen = titles_while(shout, ic_port, "/live")
        check("the set was streamed", shout.returncode == 0, shout.returncode)
        listener.wait(45)
        secure_listener.wait(45)
        ok, seconds, detail = listener_decodes(os.path.join(work, "secure.ogg"))
        check("a listener of the mount relayed over TLS decodes", ok and seconds > 14, (seconds, detail))
        text = log_text(log_path)
        check_refused(text, "Untrusted", untrusted, "a server whose certificate nobody signed", handshake_ends_first=True)
        check("Icecast's status named each track as it changed",
              {"Artist 2 - Title 2", "Artist 3 - Title 3"} <= seen, sorted(seen))
        ok, _, errors = decodes(os.path.join(work, "listener.ogg"))
        heard = ogg_seconds(os.path.join(work, "listener.ogg"))
        check("the listener decodes every track without an error", ok and heard > 14, (heard, errors))
        info = subprocess.run(["ogginfo", os.path.join(work, "listener.ogg")], capture_output=True, text=True)
        check("ogginfo finds the listener's tracks whole",
              info.stdout.count("New logical stream") >= 2 and "ERROR" not in info.stdout + info.stderr and
              "WARNING: Hole" not in info.stdout, info.stdout[-800:])

        # The harbor: the whole set decoded (its wav as long as the set), no error in its log.
        # The harbor plays out its buffer after the source's end: its file is whole once it stops growing.
        wav = os.path.join(work, "harbor.wav")
        wait(lambda: "Feeding stopped" in log_text(harbor_log.name), 10)
        sizes = []
        wait(lambda: sizes.append(os.path.getsize(wav) if os.path.exists(wav) else 0) or
             (len(sizes) > 100 and sizes[-1] == sizes[-100] > 0), 30)
        harbor.terminate()
        harbor.wait(10)
        harbor_text = log_text(harbor_log.name)
        check("the harbor took the relay", "Decoding..." in harbor_text, harbor_text[-800:])
        played = (os.path.getsize(wav) if os.path.exists(wav) else 0) / (44100 * 2 * 2)
        errors = re.findall(r"^.*\[[^\]]*:[12]\] (?!Feeding stopped).*$", harbor_text, re.M)
        check("the harbor decoded the whole set without an error", played > 22 and not errors, (played, errors))

        text = log_text(log_path)
        check_wrong_password(text, ic_logs, "/wrong")
        check("no password in Cuewire's log", all(p not in text for p in (ICECAST_PASS, HARBOR_PASS, "not-it", "untrusted-secret")))

        # The recording of that set beside its tracklist.
        check("the recording ended with the set", wait(lambda: glob.glob(os.path.join(tracklists, "*.cue")) and
                                                        "Traktor broadcast disconnected" in log_text(log_path), 10) is not None)
        recordings = sorted(glob.glob(os.path.join(tracklists, "*.ogg")))
        check("one recording", len(recordings) == 1, recordings)
        if recordings:
            stem = recordings[0][:-4]
            info = subprocess.run(["ogginfo", recordings[0]], capture_output=True, text=True)
            check("ogginfo finds no error in the recording", info.returncode == 0 and "WARNING" not in info.stdout and
                  "ERROR" not in info.stdout and info.stdout.count("New logical stream") == 3, info.stdout[-800:])
            with open(recordings[0], "rb") as f:
                check("the recording is the set's bytes", f.read() == first)
            listed = [l.split(" ", 1) for l in log_text(stem + ".txt").splitlines()]
            with open(stem + ".cue", encoding="utf-8", newline="") as f:
                cue = f.read()  # its CR LF as written
            indexes = re.findall(r"INDEX 01 (\d+):(\d\d):00", cue)
            as_seconds = lambda t: sum(int(x) * 60 ** i for i, x in enumerate(reversed(t.split(":"))))
            check("the cue sheet has a track for each of the list's",
                  len(indexes) == len(listed) == 3 and cue.count("PERFORMER \"Artist ") == 3, (cue, listed))
            check("... at the list's times",
                  [int(m) * 60 + int(s) for m, s in indexes] == [as_seconds(t) for t, _ in listed], (indexes, listed))
            chapters = log_text(stem + "-chapters.txt").splitlines()
            check("the chapters read as the README says",
                  len(chapters) == 3 and chapters[0] == "0:00 Artist 1 - Title 1" and
                  all(re.fullmatch(r"\d+:\d\d Artist \d - Title \d", c) for c in chapters), chapters)
            check("the cue sheet names its recording", 'FILE "%s"' % os.path.basename(recordings[0]) in cue, cue)

            # The same lists from the routes, for after the show.
            check("/tracklist?format=chapters is the chapters file",
                  fetch(port, "/tracklist?format=chapters") == (200, "\n".join(chapters) + "\n"))
            check("/tracklist.cue is the cue sheet", fetch(port, "/tracklist.cue") == (200, cue), fetch(port, "/tracklist.cue"))
            # A video that began 95 s before Traktor connected (the set's name is its local start).
            began = time.strptime(os.path.basename(stem), "%Y-%m-%d_%H-%M-%S")
            video = time.strftime("%H:%M:%S", time.localtime(time.mktime(began) - 95))
            status, moved = fetch(port, "/tracklist?format=chapters&start=" + video)
            check("chapters from the video's start", status == 200 and moved.splitlines()[0] == "1:35 Artist 1 - Title 1",
                  (status, moved))
            check("a start that is no time is refused", fetch(port, "/tracklist?format=chapters&start=9pm")[0] == 400)

        # The faults: a longer set, Icecast stopped for 20 s (short tracks: several change meanwhile),
        # then killed and started again inside a long track, so that only the header pages the
        # relay sends first let a new listener decode before the next track begins.
        second = b"".join(tone_track(work, n, 4) for n in range(4, 10)) + \
            b"".join(tone_track(work, n, 16) for n in range(10, 13))
        shout = stream_set(work, port, second)
        check("the second set reaches Icecast", wait(lambda: (status_titles(ic_port) or "").startswith("Artist 4"), 15)
              is not None, status_titles(ic_port))
        os.kill(icecast.pid, signal.SIGSTOP)
        shown = set()
        stopped_at = time.monotonic()
        while time.monotonic() - stopped_at < 20:
            shown.add(nowplaying(port))
            time.sleep(0.2)
        os.kill(icecast.pid, signal.SIGCONT)
        check("while Icecast was stopped, the tracks were published at once", len(shown - {None}) >= 4, shown)
        back = wait(lambda: status_titles(ic_port) not in (None, " - "), 30)
        check("after SIGCONT the relay is back", back is not None)
        ok, seconds, detail = listener_decodes(listen(ic_port, 4, os.path.join(work, "after-stop.ogg")))
        check("... and a new listener decodes", ok and seconds > 2, (seconds, detail))

        icecast.kill()
        icecast.wait(10)
        playing = nowplaying(port)  # a long track: it still plays when Icecast is back
        time.sleep(2)
        icecast = start_icecast()
        # Back within the backoff (1 s, 2 s, 4 s after the loss), in the track that plays: Icecast
        # names it only once it has the track's header pages, which the relay sends first.
        took = wait(lambda: status_titles(ic_port) == "Artist %s - %s" % (playing[6:], playing), 10) \
            if playing and playing.startswith("Title ") else None
        check("Icecast killed and started again: the relay is back within its backoff, in the track playing",
              took is not None, (took, playing, status_titles(ic_port)))
        if took is not None:
            print("     back %.1f s after Icecast started again" % took, flush=True)
        path = listen(ic_port, 4, os.path.join(work, "after-kill.ogg"))
        ok, seconds, detail = listener_decodes(path)
        info = subprocess.run(["ogginfo", path], capture_output=True, text=True).stdout
        heard = re.findall(r"title=(.*)", info)
        check("... and a new listener decodes from the headers on", ok and seconds > 2 and heard[:1] == [playing],
              (seconds, detail, heard, playing))
        shout.wait(120)

        # A recording stays good up to its last page when Cuewire ends mid-set without a word.
        third = b"".join(tone_track(work, n, 4) for n in (31, 32, 33))
        before = set(glob.glob(os.path.join(tracklists, "*.ogg")))
        shout = stream_set(work, port, third)
        wait(lambda: nowplaying(port) == "Title 32", 15)
        time.sleep(1)
        app.kill()
        app.wait(10)
        cut_short = sorted(set(glob.glob(os.path.join(tracklists, "*.ogg"))) - before)
        check("the set was being recorded", len(cut_short) == 1, cut_short)
        if cut_short:
            ok, seconds, detail = listener_decodes(cut_short[0])
            with open(cut_short[0], "rb") as f:
                data = f.read()
            check("a recording cut off by a killed Cuewire ends with a whole page and decodes",
                  ok and seconds > 4 and whole_pages(data) and third.startswith(data), (seconds, detail, len(data)))
    finally:
        stop(shout, app, harbor, icecast)
        if failures:
            print(log_text(log_path)[-6000:])
            print(log_text(harbor_log.name)[-3000:])
            for name in ("error.log", "access.log"):
                print(log_text(os.path.join(ic_logs, name))[-3000:])
        if os.environ.get("CUEWIRE_KEEP_TEST_FOLDER"):
            print("kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""What passing the stream on costs, in CPU seconds per GB of the source's stream, side by side
in one run:

  - Cuewire taking a source, no relays;
  - Cuewire taking the same source and relaying it to two Icecast servers;
  - Icecast 2.4.4 taking the same source, with a second Icecast relaying it (its own <relay>).

The source is a chained Ogg Vorbis stream of real encoder output, sent at a fixed pace (well
above any real stream, below what drops: a relay that dropped would have less to do), from this
script. The CPU counted is the receiving server's (/proc/PID/stat), from the source's connect
until the server has been idle for a second after its end. Each case runs three times, the order
turned each round.

    /usr/bin/python3 bench/relay_cpu.py build/linux-release/cuewire [MB] [MB_PER_SECOND]
"""
import base64
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from browser_support import free_port, listening, wait  # noqa: E402
from radio_servers import as_servers_account, icecast_config, icecast_relay  # noqa: E402

PASSWORD = "bench-source"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stream_of(work, megabytes):
    """Twelve 20-second tracks of noise at oggenc's highest quality, each its own bitstream,
    chained and repeated to `megabytes`."""
    tracks = []
    for n in range(12):
        wav, ogg = os.path.join(work, "n%d.wav" % n), os.path.join(work, "n%d.ogg" % n)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=d=20:c=pink:a=0.5:s=%d" % (n + 1),
                        "-ac", "2", "-ar", "44100", wav], check=True)
        subprocess.run(["oggenc", "-Q", "-q", "10", "--serial", str(1000 + n), "-a", "Bench", "-t", "Noise %d" % n,
                        "-o", ogg, wav], check=True, stderr=subprocess.DEVNULL)
        with open(ogg, "rb") as f:
            tracks.append(f.read())
    one = b"".join(tracks)
    return one * max(1, megabytes * 1024 * 1024 // len(one))


def send(port, request, stream, rate):
    """The source: `request`, its answer, then the stream at `rate` bytes a second."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(request)
    answer = s.recv(256)
    if b" 200 " not in answer and b" 100 " not in answer:
        raise RuntimeError("the server refused the source: %r" % answer)
    start = time.monotonic()
    view = memoryview(stream)
    for at in range(0, len(stream), 65536):
        s.sendall(view[at:at + 65536])
        ahead = (at + 65536) / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    s.close()


def measured(pid, run):
    """CPU seconds of `pid` over run() and until it has been idle for a second after it."""
    before = cpu_seconds(pid)
    run()
    last, idle_since = cpu_seconds(pid), time.monotonic()
    while time.monotonic() - idle_since < 1.0:
        time.sleep(0.1)
        now = cpu_seconds(pid)
        if now - last > 0.005:
            last, idle_since = now, time.monotonic()
    return last - before


def icecast(work, name, relay=None):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    port = free_port()
    xml, _ = icecast_config(folder, port, PASSWORD, relay)
    return port, folder, xml


def start(prefix, xml):
    return subprocess.Popen(prefix + ["icecast2", "-c", xml], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_cuewire(binary, work, stream, rate, relays, icecast_ports):
    home = tempfile.mkdtemp(dir=work)
    port = free_port()
    targets = ",".join('{"name": "Sink %d", "url": "http://127.0.0.1:%d/live", "password": "%s"}' % (i, p, PASSWORD)
                       for i, p in enumerate(icecast_ports[:relays]))
    with open(os.path.join(home, "config.json"), "w") as f:
        f.write('{"apiUrl": "http://127.0.0.1:9/", "broadcastPort": %d, "relays": [%s]}' % (port, targets))
    log = open(os.path.join(home, "cuewire.log"), "w+")
    env = dict(os.environ, CUEWIRE_ITUNES_URL="http://127.0.0.1:9", CUEWIRE_DEEZER_URL="http://127.0.0.1:9")
    app = subprocess.Popen([binary, "--config", os.path.join(home, "config.json")], cwd=home, stdout=log,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    try:
        wait(lambda: listening(port), 15)
        request = (b"SOURCE /traktor HTTP/1.0\r\nAuthorization: Basic " + base64.b64encode(b"source:plumbax") +
                   b"\r\nContent-Type: application/ogg\r\n\r\n")
        cpu = measured(app.pid, lambda: send(port, request, stream, rate))
        log.seek(0)
        text = log.read()
        return cpu, text.count("falls behind"), text.count("streaming to")
    finally:
        app.terminate()
        app.wait(10)


def run_icecast(work, stream, rate, round_):
    """The first Icecast's CPU, and whether the second one's relay took the mount from it."""
    a_port, a_folder, a_xml = icecast(work, "a%d" % round_)
    b_port, _, b_xml = icecast(work, "b%d" % round_, icecast_relay(a_port, "/live"))
    prefix = as_servers_account(work)
    a, b = start(prefix, a_xml), start(prefix, b_xml)
    try:
        wait(lambda: listening(a_port) and listening(b_port), 15)
        time.sleep(1)
        request = (b"PUT /live HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                   base64.b64encode(("source:" + PASSWORD).encode()) +
                   b"\r\nContent-Type: application/ogg\r\nExpect: 100-continue\r\n\r\n")

        cpu = measured(a.pid, lambda: send(a_port, request, stream, rate))
    finally:
        for p in (b, a):
            p.terminate()
            p.wait(10)
    with open(os.path.join(a_folder, "icecast-log", "access.log")) as f:
        relayed = '"GET /live' in f.read()  # the relay's request, logged when it ends
    return cpu, 0 if relayed else "not relayed"


def main():
    binary = os.path.abspath(sys.argv[1])
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    rate = (int(sys.argv[3]) if len(sys.argv) > 3 else 40) * 1024 * 1024
    work = tempfile.mkdtemp(prefix="cuewire-relay-bench-")
    os.chmod(work, 0o755)
    stream = stream_of(work, megabytes)
    gb = len(stream) / 1024 ** 3
    print("%d MB of chained Ogg Vorbis (q10 noise), sent at %d MB/s, 3 rounds" % (len(stream) // 2 ** 20, rate // 2 ** 20))
    results = {"cuewire, no relays": [], "cuewire, two relays": [], "icecast, relayed by a second icecast": []}
    for round_ in range(3):
        sinks = [icecast(work, "sink%d-%d" % (round_, i)) for i in range(2)]
        prefix = as_servers_account(work)
        running = [start(prefix, xml) for _, _, xml in sinks]
        try:
            wait(lambda: all(listening(p) for p, _, _ in sinks), 15)
            order = ["none", "two", "icecast"]
            for case in order[round_:] + order[:round_]:
                if case == "none":
                    cpu, drops, _ = run_cuewire(binary, work, stream, rate, 0, [])
                    results["cuewire, no relays"].append((cpu, drops))
                elif case == "two":
                    cpu, drops, connected = run_cuewire(binary, work, stream, rate, 2, [p for p, _, _ in sinks])
                    results["cuewire, two relays"].append((cpu, drops if connected >= 2 else "not connected"))
                else:
                    results["icecast, relayed by a second icecast"].append(run_icecast(work, stream, rate, round_))
        finally:
            for p in running:
                p.terminate()
                p.wait(10)
    for name, runs in results.items():
        figures = sorted(cpu / gb for cpu, _ in runs)
        drops = [d for _, d in runs if d]
        print("%-38s %6.2f CPU-s per GB (median of %s)%s" % (name, figures[1], " ".join("%.2f" % f for f in figures),
                                                             ", drops: %s" % drops if drops else ""))
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()

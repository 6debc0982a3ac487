#!/usr/bin/env python3
"""The .exe under Wine relays over TLS (Schannel) to Debian's Icecast on loopback, started here
as an unprivileged account with a TLS socket whose certificate the test's own authority signed;
that authority is among the Wine prefix's trusted roots while the test runs.

`shout` streams a chained Ogg Vorbis set of three tracks into the .exe: a listener of the mount
relayed over TLS decodes it and Icecast's status names each track; a wrong password over TLS is
said once and tried once; a server whose certificate nobody signed, or one the trusted authority
made out for another name, gets no byte, its password least of all; no password reaches the log.

Needs CUEWIRE_WINDOWS_EXE and CUEWIRE_GUI_PROBE (as the test command sets them); without them it
skips, or fails with CI=true. Runs alone with Wine (its lock): the trusted roots are the prefix's."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_support import failures, free_port, listening, wait  # noqa: E402
from radio_servers import as_servers_account, icecast_config, other_name_certificate, test_certificates  # noqa: E402
from relay_test import (UntrustedServer, check, check_refused, check_wrong_password, listener_decodes, log_text,  # noqa: E402
                        mount_up, pull, stop, stream_set, target, titles_while, tone_track, write_config)

SKIPPED = 77
ICECAST_PASS = "exe-relay-secret-3"


def wine(*args, cwd=None):
    """A Windows program under Wine without a display (the window is not what this test looks at)."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    return subprocess.run(["wine"] + list(args), cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


def main():
    exe, probe = os.environ.get("CUEWIRE_WINDOWS_EXE"), os.environ.get("CUEWIRE_GUI_PROBE")
    if not exe or not probe:
        if os.environ.get("CI") == "true":
            print("FAIL CUEWIRE_WINDOWS_EXE and CUEWIRE_GUI_PROBE are not set (with CI=true every suite must run)")
            return 1
        print("skipped: CUEWIRE_WINDOWS_EXE and CUEWIRE_GUI_PROBE are not set")
        return SKIPPED
    work = tempfile.mkdtemp(prefix="cuewire-exe-relay-")
    os.chmod(work, 0o755)
    ic_port, ic_tls, port = free_port(), free_port(), free_port()
    certs = os.path.join(work, "certs")
    os.makedirs(certs)
    ca, server_pem, self_pem, self_key = test_certificates(certs)
    ca_der = os.path.join(certs, "ca.der")
    subprocess.run(["openssl", "x509", "-in", ca, "-outform", "der", "-out", ca_der], check=True)
    untrusted = UntrustedServer(self_pem, self_key)
    other_name = UntrustedServer(*other_name_certificate(certs))
    ic_xml, ic_logs = icecast_config(work, ic_port, ICECAST_PASS, tls=(ic_tls, server_pem))
    prefix = as_servers_account(work)
    icecast = subprocess.Popen(prefix + ["icecast2", "-c", ic_xml], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=work))

    home = os.path.join(work, "cuewire")
    os.makedirs(home)
    shutil.copy(exe, os.path.join(home, "cuewire.exe"))
    # Wine's certificate policy matches the host against the certificate's DNS names only (Windows
    # matches its addresses too): the servers are reached as localhost.
    config = {
        "broadcastPort": port, "apiUrl": "http://127.0.0.1:9/",
        "relays": [
            target("Secure", "https://localhost:%d/secure" % ic_tls, ICECAST_PASS),
            target("Wrong", "https://localhost:%d/wrong" % ic_tls, "not-it-3"),
            target("Untrusted", "https://localhost:%d/x" % untrusted.port, "untrusted-secret-3"),
            target("OtherName", "https://localhost:%d/x" % other_name.port, "other-name-secret-3"),
        ],
    }
    _, log_path, log = write_config(home, config)
    app = shout = None
    subprocess.run(["wineserver", "-k"], capture_output=True)  # a fresh one, without the desktop's display
    subprocess.run(["wineserver", "-w"], capture_output=True)
    trusted = wine(probe, "trust", ca_der, cwd=certs)
    try:
        check("the test authority is among Windows' trusted roots", trusted.returncode == 0,
              trusted.stdout + trusted.stderr)
        env = dict(os.environ, CUEWIRE_ITUNES_URL="http://127.0.0.1:9", CUEWIRE_DEEZER_URL="http://127.0.0.1:9")
        env.pop("DISPLAY", None)
        app = subprocess.Popen(["wine", os.path.join(home, "cuewire.exe")], cwd=home, stdout=log,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        check("Icecast and the .exe listen",
              wait(lambda: listening(ic_port) and "Waiting for Traktor to connect..." in log_text(log_path), 120)
              is not None, log_text(log_path)[-2000:])

        shout = stream_set(work, port, b"".join(tone_track(work, n, 8) for n in (1, 2, 3)))
        check("Icecast gets the mount relayed over TLS", wait(lambda: mount_up(ic_port, "/secure"), 15) is not None)
        listener = pull(ic_port, "/secure", os.path.join(work, "secure.ogg"))
        seen = titles_while(shout, ic_port, "/secure")
        check("the set was streamed", shout.returncode == 0, shout.returncode)
        listener.wait(45)
        ok, seconds, detail = listener_decodes(os.path.join(work, "secure.ogg"))
        check("a listener of the mount relayed over TLS decodes every track", ok and seconds > 14, (seconds, detail))
        check("Icecast's status named each track as it changed",
              {"Artist 2 - Title 2", "Artist 3 - Title 3"} <= seen, sorted(seen))

        text = log_text(log_path)
        check_wrong_password(text, ic_logs, "/wrong")
        # Schannel ends the handshake before the certificate is judged: the server may see one,
        # but never a byte of the request.
        check_refused(text, "Untrusted", untrusted, "a server whose certificate nobody signed", handshake_ends_first=False)
        check_refused(text, "OtherName", other_name, "a certificate the trusted authority made out for another name",
                      handshake_ends_first=False)
        check("no password in the log",
              all(p not in text for p in (ICECAST_PASS, "not-it-3", "untrusted-secret-3", "other-name-secret-3")))
    finally:
        stop(shout, app, icecast)
        distrusted = wine(probe, "distrust", ca_der, cwd=certs)
        check("the test authority is taken out again", distrusted.returncode == 0,
              distrusted.stdout + distrusted.stderr)
        subprocess.run(["wineserver", "-k"], capture_output=True)
        if failures:
            print(log_text(log_path)[-6000:])
            for name in ("error.log", "access.log"):
                print(log_text(os.path.join(ic_logs, name))[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

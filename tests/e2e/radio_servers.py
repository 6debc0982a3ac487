"""Debian's Icecast 2.4 on loopback with a config of its own, for the relay's tests and benchmark:
run as nobody when the caller is root, as the caller otherwise."""
import os
import pwd
import subprocess


def as_servers_account(work):
    """The command prefix that runs a server as nobody when this runs as root."""
    if os.geteuid() != 0:
        return []
    nobody = pwd.getpwnam("nobody")
    for root, dirs, files in os.walk(work):
        for name in dirs + files + [""]:
            os.chown(os.path.join(root, name), nobody.pw_uid, nobody.pw_gid)
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def icecast_config(folder, port, password, relay=None, tls=None):
    """icecast.xml in `folder` (one folder per server), its logs beside it; returns both paths.
    With tls=(port, certificate and key in one file), a second socket speaks TLS."""
    logs = os.path.join(folder, "icecast-log")
    os.makedirs(logs, exist_ok=True)
    path = os.path.join(folder, "icecast.xml")
    with open(path, "w") as f:
        f.write("""<icecast>
  <limits><sources>4</sources><source-timeout>10</source-timeout></limits>
  <authentication><source-password>%s</source-password>
    <admin-user>admin</admin-user><admin-password>admin-secret</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>%d</port><bind-address>127.0.0.1</bind-address></listen-socket>
%s  <paths><basedir>/usr/share/icecast2</basedir><logdir>%s</logdir>%s
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
%s</icecast>
""" % (password, port,
       "  <listen-socket><port>%d</port><bind-address>127.0.0.1</bind-address><ssl>1</ssl></listen-socket>\n" % tls[0]
       if tls else "", logs, "<ssl-certificate>%s</ssl-certificate>" % tls[1] if tls else "", relay or ""))
    return path, logs


def test_certificates(folder):
    """A certificate authority of the test's own, a server certificate it signed for 127.0.0.1 and
    localhost, and a self-signed one; returns (ca.pem, server.pem with its key, self.pem, self.key)."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    # The authority signs with RSA: Wine 8's crypt32 refuses a sound ECDSA signature whose r or s
    # is shorter than 32 bytes (one signature in 128), which would fail the .exe's test by chance.
    rsa = ["-newkey", "rsa:2048", "-nodes"]
    openssl("req", "-x509", *rsa, "-days", "2", "-subj", "/CN=Cuewire Relay Test CA", "-keyout", "ca.key", "-out", "ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", "server.ext", "-out", "server.crt")
    openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", "self.key", "-out", "self.pem",
            "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost")
    both = os.path.join(folder, "server.pem")
    with open(both, "w") as out:
        for name in ("server.crt", "server.key"):
            with open(os.path.join(folder, name)) as f:
                out.write(f.read())
    return (os.path.join(folder, "ca.pem"), both, os.path.join(folder, "self.pem"), os.path.join(folder, "self.key"))


def other_name_certificate(folder):
    """A certificate that the authority of test_certificates(folder) signed for other.example;
    returns (other.pem, other.key)."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=other.example",
            "-keyout", "other.key", "-out", "other.csr")
    with open(os.path.join(folder, "other.ext"), "w") as f:
        f.write("subjectAltName=DNS:other.example\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "other.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", "other.ext", "-out", "other.pem")
    return os.path.join(folder, "other.pem"), os.path.join(folder, "other.key")


def icecast_relay(port, mount):
    """A <relay> element: the Icecast that has it pulls `mount` from 127.0.0.1:port as a listener."""
    return ("  <relay><server>127.0.0.1</server><port>%d</port><mount>%s</mount><local-mount>%s</local-mount>"
            "<on-demand>0</on-demand><relay-shoutcast-metadata>0</relay-shoutcast-metadata></relay>\n"
            % (port, mount, mount))

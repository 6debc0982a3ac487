"""Debian's Icecast 2.4 on loopback with a config of its own, for the relay's tests and benchmark:
run as nobody when the caller is root, as the caller otherwise."""
import os
import pwd


def as_servers_account(work):
    """The command prefix that runs a server as nobody when this runs as root."""
    if os.geteuid() != 0:
        return []
    nobody = pwd.getpwnam("nobody")
    for root, dirs, files in os.walk(work):
        for name in dirs + files + [""]:
            os.chown(os.path.join(root, name), nobody.pw_uid, nobody.pw_gid)
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def icecast_config(folder, port, password, relay=None):
    """icecast.xml in `folder` (one folder per server), its logs beside it; returns both paths."""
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
  <paths><basedir>/usr/share/icecast2</basedir><logdir>%s</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
%s</icecast>
""" % (password, port, logs, relay or ""))
    return path, logs


def icecast_relay(port, mount):
    """A <relay> element: the Icecast that has it pulls `mount` from 127.0.0.1:port as a listener."""
    return ("  <relay><server>127.0.0.1</server><port>%d</port><mount>%s</mount><local-mount>%s</local-mount>"
            "<on-demand>0</on-demand><relay-shoutcast-metadata>0</relay-shoutcast-metadata></relay>\n"
            % (port, mount, mount))

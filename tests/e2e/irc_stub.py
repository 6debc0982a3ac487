"""A stand-in for Twitch's chat server on loopback: IRC lines over TLS with the certificate it
was given. Prints "port N" first, then "connected N" for each connection, "< LINE" for every
line a client sends and "closed N" when one ends. Reads commands on standard input, for the
newest connection: "send LINE" sends LINE (CR LF added), "drop" closes the connection.

    python3 irc_stub.py CERT.pem KEY.pem
"""
import socket
import ssl
import sys
import threading

lock = threading.Lock()
newest = {"conn": None, "n": 0}


def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def serve(conn, n):
    buf = b""
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                say("< " + line.rstrip(b"\r").decode("utf-8", "replace"))
    except (OSError, ssl.SSLError):
        pass
    say("closed %d" % n)


def accept(listener, context):
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError) as e:
            say("handshake failed: %s" % e.__class__.__name__)
            raw.close()
            continue
        with lock:
            newest["n"] += 1
            newest["conn"] = conn
            n = newest["n"]
        say("connected %d" % n)
        threading.Thread(target=serve, args=(conn, n), daemon=True).start()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    say("port %d" % listener.getsockname()[1])
    threading.Thread(target=accept, args=(listener, context), daemon=True).start()
    for command in sys.stdin:
        command = command.rstrip("\n")
        with lock:
            conn = newest["conn"]
        if conn is None:
            continue
        try:
            if command.startswith("send "):
                conn.sendall(command[5:].encode("utf-8") + b"\r\n")
            elif command == "drop":
                conn.shutdown(socket.SHUT_RDWR)
                conn.close()
        except OSError:
            pass


if __name__ == "__main__":
    main()

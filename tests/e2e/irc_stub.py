"""A stand-in for Twitch's chat server on loopback: IRC lines over TLS with the certificate it
was given, or, with --websocket, carried in the text messages of a WebSocket over that TLS as
Twitch's irc-ws serves them (several lines to a message, each ended by CR LF). Prints "port N"
first, then "connected N" for each connection, "< LINE" for every line a client sends and
"closed N" when one ends. Reads commands on standard input, for the newest connection:
"send LINE" sends LINE (CR LF added), "raw N" sends N bytes of a line that never ends, "drop"
closes the connection. It listens on 127.0.0.1, or on the address --host names.

    python3 irc_stub.py CERT.pem KEY.pem [--websocket] [--host ADDRESS]
"""
import base64
import hashlib
import socket
import struct
import ssl
import sys
import threading

lock = threading.Lock()
newest = {"conn": None, "n": 0}


def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


WEBSOCKET = "--websocket" in sys.argv
HOST = sys.argv[sys.argv.index("--host") + 1] if "--host" in sys.argv else "127.0.0.1"


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def handshake(conn):
    """Answers the WebSocket upgrade; returns False for a request that is none."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(4096)
        if not chunk:
            return False
        head += chunk
    key = None
    for line in head.decode("latin-1").split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    if key is None:
        conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        return False
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    return True


def frame(opcode, payload):
    size = len(payload)
    if size < 126:
        head = struct.pack("!BB", 0x80 | opcode, size)
    elif size < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, size)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, size)
    return head + payload


def messages(conn):
    """The payloads of the client's text messages (masked frames, fragments joined); answers pings."""
    message = b""
    while True:
        b0, b1 = read_exactly(conn, 2)
        opcode, size = b0 & 0x0F, b1 & 0x7F
        if size == 126:
            size = struct.unpack("!H", read_exactly(conn, 2))[0]
        elif size == 127:
            size = struct.unpack("!Q", read_exactly(conn, 8))[0]
        mask = read_exactly(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(read_exactly(conn, size)))
        if opcode == 8:
            return
        if opcode == 9:
            conn.sendall(frame(10, payload))
            continue
        if opcode in (0, 1):
            message += payload
            if b0 & 0x80:
                yield message
                message = b""


def send_line(conn, line):
    data = line.encode("utf-8") + b"\r\n"
    conn.sendall(frame(1, data) if WEBSOCKET else data)


def socket_lines(conn):
    buf = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        buf += data
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            yield line


def websocket_lines(conn):
    for message in messages(conn):
        for line in message.split(b"\n"):
            if line.rstrip(b"\r"):
                yield line


def serve(conn, n):
    try:
        for line in websocket_lines(conn) if WEBSOCKET else socket_lines(conn):
            say("< " + line.rstrip(b"\r").decode("utf-8", "replace"))
    except (OSError, ssl.SSLError):
        pass
    say("closed %d" % n)


def accept(listener, context):
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
            if WEBSOCKET and not handshake(conn):
                raise OSError("no WebSocket upgrade")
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
    listener.bind((HOST, 0))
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
                send_line(conn, command[5:])
            elif command.startswith("raw "):
                data = b"x" * int(command[4:])
                conn.sendall(frame(1, data) if WEBSOCKET else data)
            elif command == "drop":
                conn.shutdown(socket.SHUT_RDWR)
                conn.close()
        except OSError:
            pass


if __name__ == "__main__":
    main()

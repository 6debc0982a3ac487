"""An SSH tunnel's two ends, as `ssh -L` makes them: a port that carries every connection to a
target address and port. Run as a program it forwards until it is killed (the server's end,
started inside a network namespace): forward.py LISTEN_ADDRESS LISTEN_PORT TARGET_ADDRESS TARGET_PORT."""
import socket
import sys
import threading


class Forward:
    def __init__(self, target, target_host="127.0.0.1", listen=("127.0.0.1", 0)):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(listen)
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.target = (target_host, target)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                near, _ = self.listener.accept()
            except OSError:
                return
            try:
                far = socket.create_connection(self.target, timeout=5)
                far.settimeout(None)
            except OSError:
                near.close()
                continue
            for a, b in ((near, far), (far, near)):
                threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def pipe(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


if __name__ == "__main__":
    forward = Forward(int(sys.argv[4]), sys.argv[3], (sys.argv[1], int(sys.argv[2])))
    print("forwarding", flush=True)
    threading.Event().wait()

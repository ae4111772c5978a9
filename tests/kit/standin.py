"""Stand-ins for a peer that a test makes misbehave or watches (a gateway
that notes tickets, one that hangs up, a path that goes silent)."""
import socket
import threading


class Listener:
    """A TCP listener on loopback (port 0: any free one) whose connections
    go to self.serve(conn) on the accepting thread. A subclass sets up what
    serve needs before calling this __init__: the first connection may come
    at once."""

    def __init__(self, port=0, backlog=64):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.serve(conn)

    def serve(self, conn):
        conn.close()

    def close(self):
        # A close alone leaves the port listening while the thread waits in
        # accept; a shutdown ends that wait.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

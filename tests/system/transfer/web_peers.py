"""Peers for the download tests, all on ephemeral ports of 127.0.0.1:
lighttpd for static files, a scripted HTTP server for what lighttpd cannot
be made to send, a recording proxy, pyftpdlib and a scripted FTP server."""

import socket
import socketserver
import subprocess
import threading
import time
from pathlib import Path


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def _serve(handler_class):
    srv = _Server(("127.0.0.1", 0), handler_class)
    threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    return srv


def read_head(rfile):
    """The request line and header lines of one request (bytes, without
    line ends)."""
    lines = []
    while True:
        line = rfile.readline(65536)
        if not line or line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.rstrip(b"\r\n"))


class ScriptedHTTP:
    """Answers each path with what its function writes to the socket; keeps
    every request (request line and headers) in `requests`."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        peer = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                head = read_head(self.rfile)
                if not head:
                    return
                peer.requests.append(head)
                path = head[0].split(b" ")[1].decode()
                route = peer.routes.get(path)
                if route is None:
                    self.wfile.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                else:
                    route(self.wfile, head)

        self.server = _serve(Handler)
        self.port = self.server.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"

    def route(self, path, fn):
        self.routes[path] = fn

    def canned(self, path, data):
        self.routes[path] = lambda w, head: w.write(data)

    def header(self, name, index=-1):
        """Value of a header of a recorded request (None when absent)."""
        for line in self.requests[index][1:]:
            k, _, v = line.partition(b":")
            if k.lower() == name.lower().encode():
                return v.strip().decode()
        return None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RecordingProxy:
    """An HTTP proxy: keeps the request lines it gets and fetches the
    absolute URL from the origin with a plain HTTP/1.0 request."""

    def __init__(self):
        self.lines = []
        self.heads = []
        peer = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                head = read_head(self.rfile)
                if not head:
                    return
                peer.lines.append(head[0].decode())
                peer.heads.append(head)
                url = head[0].split(b" ")[1].decode()
                if not url.startswith("http://"):
                    self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                    return
                hostport, _, path = url[7:].partition("/")
                host, _, port = hostport.rpartition(":")
                with socket.create_connection((host.strip("[]"), int(port))) as up:
                    up.sendall(f"GET /{path} HTTP/1.0\r\nHost: {host}\r\n\r\n".encode())
                    while True:
                        data = up.recv(65536)
                        if not data:
                            break
                        self.wfile.write(data)

        self.server = _serve(Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Lighttpd:
    """lighttpd serving `root` on 127.0.0.1, with /old/X redirected (301)
    to /X."""

    def __init__(self, root: Path, work: Path):
        self.root = root
        conf = work / "lighttpd.conf"
        for _ in range(5):
            self.port = free_port()
            conf.write_text(f"""
server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{work}/lighttpd.err"
server.modules = ("mod_redirect")
url.redirect = ("^/old/(.*)$" => "/$1")
url.redirect-code = 301
index-file.names = ("index.html")
mimetype.assign = ("" => "application/octet-stream")
""")
            self.proc = subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-f", str(conf)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    self.base = f"http://127.0.0.1:{self.port}"
                    return
                except OSError:
                    time.sleep(0.02)
            self.close()
        raise RuntimeError("lighttpd did not start")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class PyFtpd:
    """pyftpdlib on 127.0.0.1: user "alice" with password "secret" and
    anonymous, both rooted at `root`."""

    def __init__(self, root: Path):
        import logging
        import warnings
        with warnings.catch_warnings():
            # Debian's pyftpdlib imports modules that Python 3.11 deprecates.
            warnings.simplefilter("ignore", DeprecationWarning)
            from pyftpdlib.authorizers import DummyAuthorizer
            from pyftpdlib.handlers import FTPHandler
            from pyftpdlib.ioloop import IOLoop
            from pyftpdlib.servers import ThreadedFTPServer
        logging.getLogger("pyftpdlib").setLevel(logging.CRITICAL)

        auth = DummyAuthorizer()
        auth.add_user("alice", "secret", str(root), perm="elr")
        auth.add_anonymous(str(root))
        self.commands = []
        peer = self

        class Handler(FTPHandler):
            authorizer = auth
            auth_failed_timeout = 0.05

            def pre_process_command(self, line, cmd, arg):
                peer.commands.append(line)
                return super().pre_process_command(line, cmd, arg)

        # A loop and a stop flag of its own: the shared ones would end
        # every server when the first is closed.
        self.server = ThreadedFTPServer(("127.0.0.1", 0), Handler, ioloop=IOLoop())
        self.server._exit = threading.Event()
        self.port = self.server.address[1]
        threading.Thread(target=self.server.serve_forever, kwargs={"handle_exit": False},
                         daemon=True).start()

    def close(self):
        self.server.close_all()


class ScriptedFTP:
    """An FTP server that answers from a table ({command: reply}) and
    serves `data` on its passive port (then holds it open `stall`
    seconds); keeps the commands it got."""

    def __init__(self, replies, data=b"", stall=0):
        self.commands = []
        self.replies = dict(replies)
        self.data = data
        peer = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                self.wfile.write(peer.replies.get("greeting", b"220 ready\r\n"))
                listener = None
                while True:
                    line = self.rfile.readline()
                    if not line:
                        return
                    line = line.rstrip(b"\r\n").decode()
                    peer.commands.append(line)
                    verb = line.split(" ")[0]
                    if verb == "PASV":
                        listener = socket.socket()
                        listener.bind(("127.0.0.1", 0))
                        listener.listen(1)
                        p = listener.getsockname()[1]
                        self.wfile.write(f"227 Entering Passive Mode (127,0,0,2,{p >> 8},{p & 255})\r\n"
                                         .encode())
                        continue
                    reply = peer.replies.get(verb, b"200 ok\r\n")
                    self.wfile.write(reply)
                    if verb == "RETR" and reply.startswith(b"150") and listener:
                        conn, _ = listener.accept()
                        conn.sendall(peer.data)
                        # A server that stalls with the data connection open.
                        time.sleep(stall)
                        conn.close()
                        self.wfile.write(peer.replies.get("end", b"226 done\r\n"))
                    if verb == "QUIT":
                        return

        self.server = _serve(Handler)
        self.port = self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()

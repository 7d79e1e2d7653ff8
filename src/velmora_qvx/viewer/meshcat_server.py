"""Serves the meshcat viewer on 127.0.0.1 only.

meshcat's own entry point gives its web port to tornado without an address, so the page would
be served on every interface; this launcher binds both of meshcat's ports, the ZeroMQ command
port and the web port, to the loopback address. A port of 0 lets the system choose a free one.

Prints the two lines meshcat's entry point prints ("zmq_url=...", "web_url=...") once both
ports are bound, then serves until it is terminated or its standard input closes (the program
that started it has ended).
"""

import argparse
import signal
import sys

import tornado.httpserver
import tornado.ioloop
import tornado.netutil
import zmq
from meshcat.servers.zmqserver import ZMQWebSocketBridge

HOST = "127.0.0.1"


class LoopbackBridge(ZMQWebSocketBridge):
    def make_app(self):
        app = super().make_app()

        def listen(port, **kwargs):
            sockets = tornado.netutil.bind_sockets(port, address=HOST)
            server = tornado.httpserver.HTTPServer(app, **kwargs)
            server.add_sockets(sockets)
            self.web_port = sockets[0].getsockname()[1]
            return server

        app.listen = listen
        return app


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zmq-port", type=int, required=True)
    parser.add_argument("--web-port", type=int, required=True)
    args = parser.parse_args()
    # Ctrl-C at the terminal is meant for the program that started us, which still draws while
    # it shuts down: we end when it closes our input or terminates us.
    signal.signal(signal.SIGINT, signal.SIG_IGN)

    zmq_port = str(args.zmq_port) if args.zmq_port else "*"
    try:
        bridge = LoopbackBridge(zmq_url=f"tcp://{HOST}:{zmq_port}", host=HOST, port=args.web_port)
    except (OSError, zmq.ZMQError) as error:
        sys.exit(f"meshcat server: cannot bind its ports on {HOST}: {error}")
    bridge.zmq_url = bridge.zmq_socket.getsockopt(zmq.LAST_ENDPOINT).decode()
    bridge.fileserver_port = bridge.web_port
    bridge.web_url = f"http://{HOST}:{bridge.web_port}/static/"

    loop = tornado.ioloop.IOLoop.current()

    def on_stdin(fd, events):
        # Nothing is ever written to our input: readable means closed.
        loop.stop()

    loop.add_handler(sys.stdin.fileno(), on_stdin, tornado.ioloop.IOLoop.READ)
    print(f"zmq_url={bridge.zmq_url}", flush=True)
    print(f"web_url={bridge.web_url}", flush=True)
    bridge.run()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A monitoring server for the system tests: speaks the agent's TCP, TLS and TLS
WebSocket ("wss", path "/agent/ws") links.

Frames from the agent carry a six-digit length prefix, frames to the agent a
five-digit one. Every connection, frame and fault is recorded as one JSON line in
<state>/record.jsonl:

    {"t": 1700000000.123, "conn": 3, "transport": "tls", "event": "frame",
     "length": 812, "text": "{...}", "json": {...}}

A frame whose "value" is compressed with gzip and encoded in base64 (the path analysis
report) also carries "report", the decoded bytes as latin-1 text, or "report_error".

events: listen, open, tls_error, frame, bad_frame, sent, close, refused (a WebSocket
upgrade answered with an HTTP status), ping (a WebSocket ping from the agent), unlisten,
upgrade (a WebSocket upgrade request while its answer is delayed), silent (a connection
the silent TLS port accepted), silent_end (the agent closed it).
A "sent" record, written once the last piece is out, also carries "begun": the time
just before its first byte was handed to the connection (the agent cannot have had any
of it earlier).

On the WebSocket link every message is one JSON text without a prefix, both ways.

The registration (1300) is answered with a registration reply (1100) unless the
tests turn that off. The tests steer the server through a control socket
(<state>/control.sock): one JSON request per line, one JSON answer per line.

    {"op": "config", "reply": {...}|null, "heartbeat_interval": 0, "answer_pings": true,
     "clock_offset_ms": 0}
                                                   clock_offset_ms: how far the server's clock is
                                                   ahead of the real one (its heartbeats' and the
                                                   reply's "now")
                                                   answer_pings false: WebSocket pings from
                                                   the agent go unanswered (each is recorded
                                                   as event "ping" either way)
    {"op": "send", "conn": null, "json": {...} | "text": "..." | "raw": "...",
     "mode": "whole" | "bytes" | "chunks", "chunk": 7, "pause": 0.0}
    {"op": "send_many", "conn": null, "json": [{...}, ...]}
                                                   the messages back to back, each framed (wss:
                                                   one text message each); one "sent" record
                                                   with "count" once the last is out
    {"op": "close", "conn": null, "how": "fin" | "rst"}
    {"op": "stall", "conn": null, "on": true}      stop/resume reading from the agent
    {"op": "certificate", "cert": "...", "key": "...", "target": "both" | "tls" | "wss"}
                                                   for the next TLS (and wss) connections
    {"op": "wss", "listen": true|false, "refuse": 403|null, "upgrade_delay": 6.5|"never"|null}
                                                   the WebSocket listener on or off (off: the
                                                   port refuses), upgrades refused with a status,
                                                   upgrades answered only after that many seconds
                                                   (or never; TLS completes either way)
    {"op": "tls", "silent": true|false}            silent: the TLS port accepts and never sends
                                                   a byte (no ServerHello)
    {"op": "conns"}
    {"op": "counts"}                               frames and bytes received so far

With --quiet the frames are only counted (for throughput measurements): the record
keeps connections and faults, not every frame.

"conn": null means the newest open connection. "raw" is sent exactly as given
(latin-1), without a prefix: that is how malformed and oversized prefixes go out.
On a wss connection "raw" goes out as one binary message; "mode" "chunks" (with
"chunk") and "bytes" send a text message as continuation frames of that many bytes;
"close" takes "how": "frame" (a close frame) besides "fin" and "rst".
The reply template's "timestamp" may be a number or "now" (the server's time in
milliseconds), and "timestamp_offset_ms" is added to it.

Run it in the namespace whose address the agent connects to:
    ip netns exec peer /usr/bin/python3 monitor_server.py --state DIR \\
        --tcp 10.77.1.1:7000 --tls 10.77.1.1:8443 --cert server.pem --key server.key
"""

import argparse
import asyncio
import base64
import binascii
import gzip
import http
import zlib
import json
import os
import signal
import socket
import ssl
import struct
import sys
import time

import websockets
import websockets.legacy.server

AGENT_PREFIX = 6
SERVER_PREFIX = 5
CONTROL_LINE_LIMIT = 64 * 1024 * 1024


def decoded_report(message):
    """For a result whose "value" is a text compressed with gzip and encoded in base64
    (the path analysis report): {"report": the decompressed bytes as latin-1 text}, or
    {"report_error": why it does not decode}; {} for any other message."""
    if not isinstance(message, dict) or not isinstance(message.get("value"), str):
        return {}
    if message.get("compression") != "gzip" or message.get("encoding") != "base64":
        return {}
    try:
        raw = gzip.decompress(base64.b64decode(message["value"], validate=True))
    except (binascii.Error, OSError, EOFError, zlib.error) as e:
        return {"report_error": "%s: %s" % (type(e).__name__, e)}
    return {"report": raw.decode("latin-1")}


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)

    def write(self, **entry):
        entry = {"t": round(time.time(), 6), **entry}
        self.file.write(json.dumps(entry, separators=(",", ":")) + "\n")


class Connection:
    def __init__(self, server, number, transport, reader, writer):
        self.server = server
        self.number = number
        self.transport = transport
        self.reader = reader
        self.writer = writer
        self.open = True
        self.stalled = asyncio.Event()
        self.stalled.set()               # set: reading goes on
        self.send_lock = asyncio.Lock()

    def record(self, event, **entry):
        self.server.recorder.write(conn=self.number, transport=self.transport, event=event, **entry)

    async def read_frames(self):
        buffer = b""
        while True:
            await self.stalled.wait()
            data = await self.reader.read(262144)
            if not data:
                return
            buffer += data
            at = 0
            while len(buffer) - at >= AGENT_PREFIX:
                prefix = buffer[at:at + AGENT_PREFIX]
                if not prefix.isdigit():
                    self.record("bad_frame", prefix=prefix.decode("latin-1"))
                    return
                length = int(prefix)
                if len(buffer) - at < AGENT_PREFIX + length:
                    break
                payload = buffer[at + AGENT_PREFIX:at + AGENT_PREFIX + length]
                at += AGENT_PREFIX + length
                self.server.frames += 1
                self.server.frame_bytes += AGENT_PREFIX + length
                if self.server.args.quiet:
                    if payload.startswith(b'{"command":1300'):
                        await self.server.answer(self, json.loads(payload))
                    continue
                text = payload.decode("utf-8", "replace")
                try:
                    message = json.loads(text)
                except ValueError:
                    message = None
                self.record("frame", length=length, text=text, json=message, **decoded_report(message))
                if isinstance(message, dict):
                    await self.server.answer(self, message)
            buffer = buffer[at:]

    async def send(self, data, mode="whole", chunk=1, pause=0.0, shown=None):
        """Writes `data` (bytes) whole, byte by byte or in chunks, draining after each
        piece so that the pieces leave as separate segments (TLS: records)."""
        if mode == "bytes":
            pieces = [data[i:i + 1] for i in range(len(data))]
        elif mode == "chunks":
            pieces = [data[i:i + chunk] for i in range(0, len(data), chunk)]
        else:
            pieces = [data]
        async with self.send_lock:
            begun = round(time.time(), 6)
            for piece in pieces:
                if not self.open:
                    raise ConnectionError("connection %d is closed" % self.number)
                self.writer.write(piece)
                await self.writer.drain()
                if pause:
                    await asyncio.sleep(pause)
        self.record("sent", length=len(data), pieces=len(pieces), begun=begun,
                    text=shown if shown is not None else data[:200].decode("latin-1"))

    async def send_text(self, text):
        await self.send(frame(text), shown=text)

    async def send_many(self, texts):
        await self.send(b"".join(frame(text) for text in texts), shown="%d messages" % len(texts))

    async def close(self, how="fin"):
        if not self.open:
            return
        self.open = False
        if how == "rst":
            sock = self.writer.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.writer.transport.abort()
            return
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except (ConnectionError, ssl.SSLError, OSError):
            pass


class WsConnection:
    """One agent connection on the WebSocket endpoint."""

    def __init__(self, server, number, websocket):
        self.server = server
        self.number = number
        self.transport = "wss"
        self.websocket = websocket
        self.open = True
        self.send_lock = asyncio.Lock()

    def record(self, event, **entry):
        self.server.recorder.write(conn=self.number, transport=self.transport, event=event, **entry)

    async def read_frames(self):
        async for message in self.websocket:
            data = message.encode("utf-8") if isinstance(message, str) else message
            self.server.frames += 1
            self.server.frame_bytes += len(data)
            if self.server.args.quiet:
                if data.startswith(b'{"command":1300'):
                    await self.server.answer(self, json.loads(data))
                continue
            text = data.decode("utf-8", "replace")
            try:
                parsed = json.loads(text)
            except ValueError:
                parsed = None
            self.record("frame", length=len(data), text=text, json=parsed,
                        binary=not isinstance(message, str), **decoded_report(parsed))
            if isinstance(parsed, dict):
                await self.server.answer(self, parsed)

    async def send(self, data, mode="whole", chunk=1, pause=0.0, shown=None):
        """Sends `data` (str: a text message, bytes: a binary one) whole or as
        continuation frames of `chunk` bytes (mode "chunks", "bytes")."""
        if mode == "bytes":
            chunk = 1
        async with self.send_lock:
            if not self.open:
                raise ConnectionError("connection %d is closed" % self.number)
            begun = round(time.time(), 6)
            if mode in ("bytes", "chunks") and isinstance(data, str):
                pieces = [data[i:i + chunk] for i in range(0, len(data), chunk)]

                async def fragments():
                    for piece in pieces:
                        yield piece
                        if pause:
                            await asyncio.sleep(pause)
                await self.websocket.send(fragments())
                count = len(pieces)
            else:
                await self.websocket.send(data)
                count = 1
        length = len(data.encode("utf-8")) if isinstance(data, str) else len(data)
        self.record("sent", length=length, pieces=count, begun=begun,
                    text=shown if shown is not None else (data[:200] if isinstance(data, str)
                                                          else data[:200].decode("latin-1")))

    async def send_text(self, text):
        await self.send(text, shown=text)

    async def send_many(self, texts):
        async with self.send_lock:
            if not self.open:
                raise ConnectionError("connection %d is closed" % self.number)
            begun = round(time.time(), 6)
            for text in texts:
                await self.websocket.send(text)
        self.record("sent", length=sum(len(text.encode("utf-8")) for text in texts), pieces=len(texts),
                    begun=begun, text="%d messages" % len(texts))

    def stall(self, on):
        transport = self.websocket.transport
        if on:
            transport.pause_reading()
        else:
            transport.resume_reading()

    async def close(self, how="frame"):
        if not self.open:
            return
        self.open = False
        transport = self.websocket.transport
        if how == "rst":
            sock = transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            transport.abort()
        elif how == "fin":
            transport.close()
        else:
            await self.websocket.close()


def frame(text):
    data = text.encode("utf-8")
    if len(data) > 99999:
        raise ValueError("a five-digit prefix cannot carry %d bytes" % len(data))
    return b"%05d" % len(data) + data


class WssProtocol(websockets.legacy.server.WebSocketServerProtocol):
    """The server side of one wss connection: records the agent's pings and answers
    them only while the server is told to."""
    monitor = None                       # the MonitorServer, set before listening

    async def pong(self, data=b""):
        number = getattr(self, "conn_number", None)
        answered = self.monitor.answer_pings
        self.monitor.recorder.write(conn=number, transport="wss", event="ping", answered=answered)
        if answered:
            await super().pong(data)


class MonitorServer:
    def __init__(self, args):
        self.args = args
        self.recorder = Recorder(os.path.join(args.state, "record.jsonl"))
        self.connections = {}
        self.next_number = 1
        self.frames = 0
        self.frame_bytes = 0
        self.reply = {"agent_id": 4242, "timestamp": "now", "lost_interval": 100}
        self.heartbeat_interval = 0.0
        self.clock_offset_ms = 0
        self.certificate = (args.cert, args.key)
        self.tls_context = self.make_context() if args.cert else None
        self.wss_context = self.make_context() if args.cert else None
        self.wss_servers = []
        self.wss_refuse = None
        self.upgrade_delay = None
        self.tls_silent = False
        self.answer_pings = True

    def make_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*self.certificate)
        return context

    # -- the agent side ----------------------------------------------------

    def now_ms(self):
        """The server's own time in milliseconds."""
        return int(time.time() * 1000) + self.clock_offset_ms

    async def answer(self, conn, message):
        if message.get("command") == 1300 and self.reply is not None:
            reply = {"command": 1100}
            for key, value in self.reply.items():
                if key == "timestamp_offset_ms":
                    continue
                reply[key] = value
            if reply.get("timestamp") == "now":
                reply["timestamp"] = self.now_ms() + int(self.reply.get("timestamp_offset_ms", 0))
            text = json.dumps(reply, separators=(",", ":"))
            await conn.send_text(text)

    async def heartbeats(self, conn):
        while conn.open:
            interval = self.heartbeat_interval
            await asyncio.sleep(interval if interval > 0 else 0.2)
            if interval > 0 and conn.open:
                text = json.dumps({"command": 1101, "timestamp": self.now_ms()})
                try:
                    await conn.send_text(text)
                except (ConnectionError, OSError, websockets.ConnectionClosed):
                    return

    async def serve(self, reader, writer, transport):
        number = self.next_number
        self.next_number += 1
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        peer = writer.get_extra_info("peername")
        if transport == "tls" and self.tls_silent:
            self.recorder.write(conn=number, transport=transport, event="silent", peer=list(peer[:2]))
            try:
                while await reader.read(4096):
                    pass
            except (ConnectionError, OSError):
                pass
            self.recorder.write(conn=number, transport=transport, event="silent_end")
            writer.close()
            return
        if transport == "tls":
            try:
                await writer.start_tls(self.tls_context)
            except (ssl.SSLError, ConnectionError, OSError) as error:
                self.recorder.write(conn=number, transport=transport, event="tls_error", error=str(error))
                writer.close()
                return
        conn = Connection(self, number, transport, reader, writer)
        self.connections[number] = conn
        version = writer.get_extra_info("ssl_object").version() if transport == "tls" else None
        conn.record("open", peer=list(peer[:2]), tls_version=version)
        beats = asyncio.ensure_future(self.heartbeats(conn))
        try:
            await conn.read_frames()
        except (ConnectionError, ssl.SSLError, OSError) as error:
            conn.record("read_error", error=str(error))
        finally:
            beats.cancel()
            was_open = conn.open
            await conn.close()
            conn.record("close", by="agent" if was_open else "server")
            self.connections.pop(number, None)

    async def wss_request(self, path, headers):
        delay = self.upgrade_delay
        if delay is not None:
            self.recorder.write(transport="wss", event="upgrade", path=path, delay=delay)
            if delay == "never":
                await asyncio.Event().wait()
            await asyncio.sleep(float(delay))
        if self.wss_refuse is not None:
            self.recorder.write(transport="wss", event="refused", status=self.wss_refuse, path=path)
            return http.HTTPStatus(self.wss_refuse), [], b"refused\n"
        if path != "/agent/ws":
            self.recorder.write(transport="wss", event="refused", status=404, path=path)
            return http.HTTPStatus.NOT_FOUND, [], b"no such endpoint\n"
        return None

    async def serve_wss(self, websocket, path=None):
        number = self.next_number
        self.next_number += 1
        sock = websocket.transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = WsConnection(self, number, websocket)
        websocket.conn_number = number
        self.connections[number] = conn
        ssl_object = websocket.transport.get_extra_info("ssl_object")
        conn.record("open", peer=list(websocket.remote_address[:2]),
                    tls_version=ssl_object.version() if ssl_object else None, path=websocket.path)
        beats = asyncio.ensure_future(self.heartbeats(conn))
        closed_by = None
        try:
            await conn.read_frames()
        except websockets.ConnectionClosed:
            pass
        except (ConnectionError, ssl.SSLError, OSError) as error:
            conn.record("read_error", error=str(error))
        finally:
            beats.cancel()
            was_open = conn.open
            conn.open = False
            if was_open:
                try:
                    await asyncio.wait_for(websocket.close(), 2)
                except (asyncio.TimeoutError, websockets.ConnectionClosed, ConnectionError, OSError):
                    pass
            closed_by = "agent" if was_open else "server"
            conn.record("close", by=closed_by, code=websocket.close_code)
            self.connections.pop(number, None)

    async def wss_listen(self):
        for endpoint in self.args.wss:
            host, port = endpoint.rsplit(":", 1)
            WssProtocol.monitor = self
            server = await websockets.serve(
                self.serve_wss, host, int(port), ssl=self.wss_context, process_request=self.wss_request,
                create_protocol=WssProtocol,
                ping_interval=None, compression=None, max_size=2 ** 20, reuse_address=True,
                close_timeout=2)
            self.wss_servers.append(server)
            self.recorder.write(event="listen", transport="wss", endpoint=endpoint)

    async def wss_unlisten(self):
        for server in self.wss_servers:
            server.close()
        self.wss_servers = []
        self.recorder.write(event="unlisten", transport="wss")

    # -- the control side --------------------------------------------------

    def pick(self, number):
        if number is None:
            if not self.connections:
                raise LookupError("no open connection")
            return self.connections[max(self.connections)]
        if number not in self.connections:
            raise LookupError("connection %s is not open" % number)
        return self.connections[number]

    async def control(self, request):
        op = request.get("op")
        if op == "config":
            if "reply" in request:
                self.reply = request["reply"]
            if "heartbeat_interval" in request:
                self.heartbeat_interval = float(request["heartbeat_interval"])
            if "answer_pings" in request:
                self.answer_pings = bool(request["answer_pings"])
            if "clock_offset_ms" in request:
                self.clock_offset_ms = int(request["clock_offset_ms"])
            return {}
        if op == "send":
            conn = self.pick(request.get("conn"))
            if "raw" in request:
                data = request["raw"].encode("latin-1")
                shown = request["raw"][:200]
            else:
                text = request["text"] if "text" in request else json.dumps(request["json"],
                                                                              separators=(",", ":"))
                data = text if conn.transport == "wss" else frame(text)
                shown = text
            await conn.send(data, request.get("mode", "whole"), int(request.get("chunk", 1)),
                            float(request.get("pause", 0.0)), shown=shown)
            return {"conn": conn.number, "length": len(data)}
        if op == "send_many":
            conn = self.pick(request.get("conn"))
            texts = [json.dumps(message, separators=(",", ":")) for message in request["json"]]
            await conn.send_many(texts)
            return {"conn": conn.number, "count": len(texts)}
        if op == "close":
            conn = self.pick(request.get("conn"))
            await conn.close(request.get("how", "frame" if conn.transport == "wss" else "fin"))
            return {"conn": conn.number}
        if op == "stall":
            conn = self.pick(request.get("conn"))
            if conn.transport == "wss":
                conn.stall(request.get("on", True))
            elif request.get("on", True):
                conn.stalled.clear()
            else:
                conn.stalled.set()
            return {"conn": conn.number}
        if op == "certificate":
            self.certificate = (request["cert"], request["key"])
            target = request.get("target", "both")
            if target in ("both", "tls"):
                self.tls_context = self.make_context()
            if target in ("both", "wss") and self.wss_context is not None:
                # The listener keeps its context: the new chain serves the next handshakes.
                self.wss_context.load_cert_chain(*self.certificate)
            return {}
        if op == "wss":
            if "refuse" in request:
                self.wss_refuse = request["refuse"]
            if "upgrade_delay" in request:
                self.upgrade_delay = request["upgrade_delay"]
            if "listen" in request:
                if request["listen"] and not self.wss_servers:
                    await self.wss_listen()
                elif not request["listen"] and self.wss_servers:
                    await self.wss_unlisten()
            return {"listening": bool(self.wss_servers)}
        if op == "tls":
            self.tls_silent = bool(request.get("silent", False))
            return {}
        if op == "conns":
            return {"conns": sorted(self.connections)}
        if op == "counts":
            return {"frames": self.frames, "bytes": self.frame_bytes}
        raise ValueError("unknown op %r" % op)

    async def control_client(self, reader, writer):
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                answer = {"ok": True, **await self.control(json.loads(line))}
            except Exception as error:      # every failure goes back to the caller
                answer = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
            writer.write((json.dumps(answer) + "\n").encode())
            await writer.drain()
        writer.close()

    async def run(self):
        servers = []
        for transport, endpoints in (("tcp", self.args.tcp), ("tls", self.args.tls)):
            for endpoint in endpoints:
                host, port = endpoint.rsplit(":", 1)
                server = await asyncio.start_server(
                    lambda r, w, t=transport: self.serve(r, w, t), host, int(port), reuse_address=True)
                servers.append(server)
                self.recorder.write(event="listen", transport=transport, endpoint=endpoint)
        await self.wss_listen()
        control_path = os.path.join(self.args.state, "control.sock")
        if os.path.exists(control_path):
            os.unlink(control_path)
        # A request may carry a burst of messages ("send_many"): lines longer than
        # asyncio's default limit of 64 KB.
        servers.append(await asyncio.start_unix_server(self.control_client, control_path, limit=CONTROL_LINE_LIMIT))
        with open(os.path.join(self.args.state, "ready.tmp"), "w") as f:
            f.write("%d\n" % os.getpid())
        os.rename(os.path.join(self.args.state, "ready.tmp"), os.path.join(self.args.state, "ready"))

        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for signum in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(signum, stop.set)
        await stop.wait()
        for server in servers:
            server.close()
        await self.wss_unlisten()
        for conn in list(self.connections.values()):
            await conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state", required=True, help="directory for record.jsonl, control.sock and ready")
    parser.add_argument("--tcp", action="append", default=[], metavar="HOST:PORT")
    parser.add_argument("--tls", action="append", default=[], metavar="HOST:PORT")
    parser.add_argument("--wss", action="append", default=[], metavar="HOST:PORT",
                        help="TLS WebSocket endpoint (path /agent/ws)")
    parser.add_argument("--cert", help="server certificate (PEM)")
    parser.add_argument("--key", help="server key (PEM)")
    parser.add_argument("--quiet", action="store_true", help="count the frames without recording each one")
    args = parser.parse_args()
    if (args.tls or args.wss) and not (args.cert and args.key):
        parser.error("--tls and --wss need --cert and --key")
    asyncio.run(MonitorServer(args).run())


if __name__ == "__main__":
    sys.exit(main())

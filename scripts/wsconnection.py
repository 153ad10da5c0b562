# The connection of the trying-out clients (wsclient.py, wsrequest.py) to lumekoMixwarden:
# ws://127.0.0.1:24925, or the port in LUMEKO_PORT, and the check of their arguments (each one a JSON
# object, as the program reads JSON: no NaN or Infinity) before they connect. With no argument a
# client prints its usage and exits with 2. Whatever goes wrong ends the client with one line on
# standard error and exit code 1, never a traceback.
#
# LUMEKO_CONNECT_TIMEOUT (seconds, 3 unless set) bounds the opening of the connection: a program
# other than lumekoMixwarden that holds the port may take it and never answer. LUMEKO_ANSWER_TIMEOUT
# (seconds, 30 unless set) bounds the wait for each answer, and after "quitApp" the wait for the
# program to close the connection. A peer that let a time-out pass is not asked to close the
# connection (it would not answer that either): the connection is dropped at once, so that the line
# comes when it says.
import asyncio
import json
import os
import sys

try:
    import websockets
except ModuleNotFoundError as e:
    if e.name != "websockets":
        raise
    print("%s: this Python (%s) has no websockets module: run the client with Debian's own Python, "
          "/usr/bin/python3 %s ..., which has it from the package python3-websockets (apt-get install "
          "python3-websockets)" % (os.path.basename(sys.argv[0]), sys.executable, sys.argv[0]),
          file=sys.stderr, flush=True)
    sys.exit(1)


class ClientError(Exception):
    """Ends the client with its message as the one line."""


def command_line(usage):
    """The requests on the command line; with none, the usage on standard error and exit code 2."""
    if len(sys.argv) < 2:
        print(usage.strip("\n") % {"name": os.path.basename(sys.argv[0])}, file=sys.stderr, flush=True)
        sys.exit(2)
    return sys.argv[1:]


def _shown(request):
    """A request as a message shows it: a long one cut, with its length."""
    if len(request) <= 80:
        return request
    return "%s... (%d characters)" % (request[:60], len(request))


class _NotJson(ValueError):
    """NaN, Infinity or -Infinity: Python's json reads them, JSON (and the program) does not."""


def _no_constant(name):
    raise _NotJson(name)


def request_events(requests):
    """The "event" of each request; ClientError for the first that is not a JSON object."""
    events = []
    for number, request in enumerate(requests, 1):
        try:
            events.append(json.loads(request, parse_constant=_no_constant).get("event"))
        except RecursionError:
            raise ClientError("argument %d is nested too deep to be read as JSON: %s" % (number, _shown(request)))
        except _NotJson as e:
            raise ClientError("argument %d is not JSON: %s is not a JSON value: %s" % (number, e, _shown(request)))
        except (ValueError, AttributeError):
            raise ClientError("argument %d is not a JSON object: %s" % (number, _shown(request)))
    return events


def _seconds(variable, default):
    text = os.environ.get(variable, default)
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value > 0:
        raise ClientError("%s must be a number of seconds above 0, not %r" % (variable, text))
    return value


def _port():
    text = os.environ.get("LUMEKO_PORT", "24925")
    if not text.isdigit() or not 0 < int(text) < 65536:
        raise ClientError("LUMEKO_PORT must be a port number, not %r" % text)
    return int(text)


def answer_timeout():
    return _seconds("LUMEKO_ANSWER_TIMEOUT", "30")


async def _drop(ws):
    """Ends the connection without a closing handshake: the peer did not answer in time."""
    ws.transport.abort()
    await ws.wait_closed()


async def _open(uri, timeout):
    """websockets.connect, bounded by timeout (asyncio.TimeoutError past it) without waiting for the closing
    of a connection whose handshake went unanswered."""
    protocols = []  # the connection's, once made

    def protocol(*args, **kwargs):
        made = websockets.WebSocketClientProtocol(*args, **kwargs)
        protocols.append(made)
        return made

    opening = asyncio.ensure_future(websockets.connect(uri, compression=None, open_timeout=None,
                                                       create_protocol=protocol))
    done, _ = await asyncio.wait({opening}, timeout=timeout)
    if done:
        return opening.result()
    for made in protocols:
        transport = getattr(made, "transport", None)
        if transport is not None:
            transport.abort()
    opening.cancel()
    try:
        await opening
    except (asyncio.CancelledError, Exception):
        pass
    raise asyncio.TimeoutError()


async def connect():
    """The open connection to the program, or ClientError saying why there is none."""
    port = _port()
    timeout = _seconds("LUMEKO_CONNECT_TIMEOUT", "3")
    answer_timeout()  # a bad setting is said before anything goes out
    where = "127.0.0.1:%d" % port
    hint = ("the program's terminal (\"lumekoMixwarden: serving ws://127.0.0.1:<port>\") and its log name the port "
            "it listens on; give it as LUMEKO_PORT=<port>")
    try:
        return await _open("ws://" + where, timeout)
    except ConnectionRefusedError:
        raise ClientError("nothing listens on %s (connection refused): is lumekoMixwarden running? %s" % (where, hint))
    except asyncio.TimeoutError:
        raise ClientError("%s took the connection but opened no WebSocket within %g s: another program holds "
                          "the port? %s" % (where, timeout, hint))
    except websockets.exceptions.InvalidHandshake as e:
        raise ClientError("%s answered, but not as a WebSocket server (%s): another program holds the port? %s"
                          % (where, e, hint))
    except OSError as e:
        raise ClientError("cannot connect to %s: %s" % (where, e.strerror or e))


async def receive(ws):
    """The next frame from the program, or ClientError when none comes."""
    timeout = answer_timeout()
    try:
        return await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        await _drop(ws)
        raise ClientError("no answer from the program within %g s" % timeout)
    except websockets.exceptions.ConnectionClosed as e:
        raise ClientError("the program closed the connection (%s)" % e)


async def closed(ws):
    """Returns once the program has closed the connection, or ClientError when it does not."""
    timeout = answer_timeout()
    try:
        await asyncio.wait_for(ws.wait_closed(), timeout)
    except asyncio.TimeoutError:
        await _drop(ws)
        raise ClientError("the program did not close the connection within %g s" % timeout)


def run(main):
    """Runs the client's coroutine; one line and exit code 1 when it fails."""
    name = os.path.basename(sys.argv[0])
    try:
        asyncio.run(main)
    except ClientError as e:
        print("%s: %s" % (name, e), file=sys.stderr, flush=True)
        sys.exit(1)
    except websockets.exceptions.ConnectionClosed as e:
        print("%s: the program closed the connection (%s)" % (name, e), file=sys.stderr, flush=True)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)

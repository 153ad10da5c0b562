# A small WebSocket client for trying lumekoMixwarden by hand: sends each argument as one text frame
# to ws://127.0.0.1:24925 (or the port in LUMEKO_PORT) and prints the first frame that comes back
# after it; after "quitApp" it waits for the program to close the connection instead.
# Run it with Debian's own Python, which has python3-websockets: /usr/bin/python3 scripts/wsclient.py ...
# When it cannot reach the program it says why in one line and exits with 1 (see wsconnection.py
# for the time-outs).
import wsconnection

USAGE = """
usage: %(name)s REQUEST [REQUEST ...]
Sends each REQUEST, a JSON object such as '{"event":"heartbeat"}', to lumekoMixwarden on
ws://127.0.0.1:24925 (or the port in LUMEKO_PORT) and prints the first frame that comes back after it.
"""


async def main(requests):
    events = wsconnection.request_events(requests)
    ws = await wsconnection.connect()
    try:
        for request, event in zip(requests, events):
            await ws.send(request)
            if event == "quitApp":
                await wsconnection.closed(ws)
                print("closed by the program")
                return
            print(await wsconnection.receive(ws), flush=True)
    finally:
        await ws.close()


wsconnection.run(main(wsconnection.command_line(USAGE)))

# A small WebSocket client for trying lumekoMixwarden by hand: sends each argument as one text frame
# to ws://127.0.0.1:24925 (or the port in LUMEKO_PORT) and prints the first frame that comes back
# after it; after "quitApp" it waits for the program to close the connection instead.
# Run it with Debian's own Python, which has python3-websockets: /usr/bin/python3 scripts/wsclient.py ...
import asyncio
import json
import os
import sys

import websockets


async def main(requests):
    port = int(os.environ.get("LUMEKO_PORT", "24925"))
    async with websockets.connect("ws://127.0.0.1:%d" % port, compression=None) as ws:
        for request in requests:
            await ws.send(request)
            if json.loads(request).get("event") == "quitApp":
                await ws.wait_closed()
                print("closed by the program")
                return
            print(await asyncio.wait_for(ws.recv(), 30), flush=True)


asyncio.run(main(sys.argv[1:]))

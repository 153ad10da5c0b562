# Sends requests to lumekoMixwarden, answered or not: each argument goes out as one text frame to
# ws://127.0.0.1:24925 (or the port in LUMEKO_PORT), then a heartbeat; every frame that comes back
# before the heartbeat's answer is printed. Requests that the program does not answer print nothing.
# Run it with Debian's own Python, which has python3-websockets: /usr/bin/python3 scripts/wsrequest.py ...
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
        await ws.send('{"event":"heartbeat"}')
        while True:
            frame = await asyncio.wait_for(ws.recv(), 30)
            if json.loads(frame).get("event") == "heartbeat":
                return
            print(frame, flush=True)


asyncio.run(main(sys.argv[1:]))

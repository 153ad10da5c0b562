# A WebSocket client that is not Qt, for the protocol server's test: connects to the port given as the only
# argument, sends a few requests and prints every text frame it receives, one per line, exactly as received.
# Run by Debian's own Python with python3-websockets.
import asyncio
import sys

import websockets


async def main(port):
    async with websockets.connect("ws://127.0.0.1:%d" % port, compression=None) as ws:
        requests = [
            '{"event":"heartbeat"}',
            '{"event":"getDeviceVolume","payload":{"deviceName":"Speakers","deviceID":"{0.0.0.00000000}.{a}"}}',
            '{"event":"setDeviceMute","payload":{"deviceType":"outputDevice","deviceMute":true,'
            '"deviceName":"Speakers","deviceID":"{0.0.0.00000000}.{a}"}}',
            '{"event":"getSystemUUID"}',
        ]
        for request in requests:
            await ws.send(request)
            answer = await asyncio.wait_for(ws.recv(), 30)
            print(answer, flush=True)
        await ws.close()


asyncio.run(main(int(sys.argv[1])))

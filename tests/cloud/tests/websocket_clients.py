"""What the harness's WebSocket tests share: aiohttp clients that trust the test CA, run on a
loop of their own with a deadline."""

import asyncio

import aiohttp

from cloud import DEFAULT_TIMEOUT


def run(coroutine, timeout=DEFAULT_TIMEOUT):
    """Runs one client coroutine on a loop of its own, with a deadline."""
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


async def blocking(function, *args, **kwargs):
    """A cloud wait, off the client's loop so the client keeps reading meanwhile."""
    return await asyncio.to_thread(function, *args, **kwargs)


def session(certs):
    return aiohttp.ClientSession(connector=aiohttp.TCPConnector(ssl=certs.client_context()))

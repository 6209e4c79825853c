"""What every recorded request of the test cloud shares: the facts of its arrival, and header
lookups over its headers, (name, value) pairs in arrival order with their letters as sent."""

import time


def arrival(request):
    """The facts of an aiohttp `request` as it arrived, keyed by the record's field names."""
    arrived, wall = time.monotonic(), time.time()
    transport = request.transport
    ssl_object = transport.get_extra_info("ssl_object") if transport else None
    sockname = transport.get_extra_info("sockname") if transport else None
    return {
        "version": f"HTTP/{request.version.major}.{request.version.minor}",
        "headers": [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers],
        "time": arrived,
        "wall_time": wall,
        "port": sockname[1] if sockname else 0,
        "sni": getattr(ssl_object, "korvane_sni", None),
    }


class RecordedHeaders:
    headers: list

    def header(self, name, default=None):
        """First value of header `name`, compared without case."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def header_values(self, name):
        return [value for key, value in self.headers if key.lower() == name.lower()]

    def header_names(self):
        return [key for key, _ in self.headers]

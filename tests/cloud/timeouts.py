"""The one deadline of every wait in the test harness.

A wait returns as soon as its effect shows, so a generous deadline costs nothing while the tests
pass; it only bounds how long a failing test hangs. It covers the agent's longest periods (a
30-second request time-out followed by the next pass). An agent built with a sanitizer runs
several times slower, so scripts/test sets KORVANE_TIMEOUT_SCALE for such a build and every
deadline grows by that factor."""

import os


def _scale():
    text = os.environ.get("KORVANE_TIMEOUT_SCALE", "")
    try:
        value = float(text) if text else 1.0
    except ValueError:
        raise RuntimeError(f"KORVANE_TIMEOUT_SCALE={text!r} is not a number") from None
    if value <= 0:
        raise RuntimeError(f"KORVANE_TIMEOUT_SCALE={text!r} is not positive")
    return value


TIMEOUT_SCALE = _scale()
DEFAULT_TIMEOUT = 60.0 * TIMEOUT_SCALE

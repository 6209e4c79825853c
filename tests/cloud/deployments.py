"""What a cloud sends and receives around one deployment: the "data" of a deploy:advise command
for an image in a registry, the build requests the agent answers it with, and the log lines
that come back on a program's channel."""

import base64
import json

ADD_LOG = "/agent/authenticated/builds/add-log"
COMPLETED = "/agent/authenticated/builds/set-status/completed"
FAILED = "/agent/authenticated/builds/set-status/failed"


def advise_data(image, user, password, bundle_url, program_id="demo", *, build_id="build-1",
                device_name="Line 2", image_name=None, name="Demo", accessibility=None):
    """The "data" of a deploy:advise command for `image` ("host/repository:tag") from its
    registry with the credentials `user` and `password`."""
    host, _, repo = image.partition("/")
    return {
        "deviceName": device_name,
        "buildId": build_id,
        "registry": {"host": host, "username": user, "password": password},
        "program": {"id": program_id, "name": name, "bundleUrl": bundle_url,
                    "imageName": repo if image_name is None else image_name},
        "accessibility": accessibility if accessibility is not None else {
            "isVisibleOnDeviceAppScreen": True, "deviceScreenAppUrl": None, "appIcon": None},
    }


def line_of(frame):
    """(body, createdAt) of one log line an agent sent on a program's channel."""
    inner = json.loads(base64.b64decode(frame.json()["payload"], validate=True))
    return inner["body"], inner["createdAt"]

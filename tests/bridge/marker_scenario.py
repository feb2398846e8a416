"""Run inside a private /tmp: a Python program sends markers through the
marker module into /tmp/MarkerStream, `quorvel publish` publishes that
stream, `quorvel subscribe` rebuilds it as /tmp/RemoteMarkers. Prints, as
the last line, the JSON of what arrived: the markers in the order they came
and how many keep-alive samples came with them."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.environ["QUORVEL_BACKEND_MODULE"]))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quorvel_backend  # noqa: E402
from bridge_support import Processes, samples, start_publisher, start_subscriber, wait_until  # noqa: E402

assert not os.listdir("/tmp") or "MarkerStream.#" not in os.listdir("/tmp"), "not a private /tmp"
os.mkdir("/tmp/bridge")
processes = Processes("/tmp/bridge")
try:
    _quorvel_backend.open_quorvel()
    _, endpoint = start_publisher(processes, ["/tmp/MarkerStream"], "ipc:///tmp/bridge/requests")
    start_subscriber(processes, endpoint, "--as", "/tmp/RemoteMarkers")
    wait_until(lambda: samples("/tmp/RemoteMarkers"), "the first keep-alive sample through the bridge")
    for marker in range(1, 201):
        _quorvel_backend.send_marker(marker)
        time.sleep(0.001)
    wait_until(lambda: sum(e != 0 for e, _ in samples("/tmp/RemoteMarkers")) >= 200, "200 markers")
    time.sleep(0.05)
    got = samples("/tmp/RemoteMarkers")
    print(json.dumps({"markers": [e for e, _ in got if e != 0], "keep_alive": sum(e == 0 for e, _ in got)}))
finally:
    processes.stop_all()

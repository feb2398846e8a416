"""Read and write Quorvel streams from Python.

A stream is a ring of time-stamped samples in a file-backed shared-memory
region (the file NAME.#), written by one writer at a time and read by up to
sixteen readers, each at its own pace::

    import quorvel

    with quorvel.Reader("/tmp/MarkerStream") as reader:
        for time_ms, event in reader.markers():
            print(time_ms, event)

Reader reads samples (one at a time, as numpy chunks, or only the markers);
Writer writes them; streams() and info() show the streams on the machine as
`quorvel list` and `quorvel info` do; now_ms() is the clock of every sample's
times. A loss (a reader the writer lapped) is reported as a LossWarning; a
sample whose stored layout disagrees with the header, as a LayoutWarning.
A Writer can declare what its items mean (format="float32", labels, units,
type); readers then read them as that format, by the current header.
"""

from ._quorvel import (
    Chunk,
    Header,
    HeaderError,
    LayoutWarning,
    LossWarning,
    MarkerIterator,
    Player,
    Reader,
    Sample,
    Writer,
    __version__,
    info,
    now_ms,
    play,
    record,
    streams,
)

__all__ = [
    "Chunk",
    "Header",
    "HeaderError",
    "LayoutWarning",
    "LossWarning",
    "MarkerIterator",
    "Player",
    "Reader",
    "Sample",
    "Writer",
    "__version__",
    "info",
    "now_ms",
    "play",
    "record",
    "streams",
]

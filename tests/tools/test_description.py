"""`info` shows what a stream's samples mean, where its header says; headers
without a description show exactly what they did."""
import os

import pytest

from tool_support import info, quorvel

LAYOUT = ('<streamsample><reserved bytes="24"/><filesample><stream_count bytes="4"/><sample>'
          '<stream name="S" bytes="{stream_bytes}" sampling_rate="500"><timestamp bytes="4"/><event bytes="4"/>'
          '<data_items bytes="4"/><item_size bytes="4" value="{size}"/><data bytes="{data_bytes}" items="{items}"/>'
          '</stream></sample></filesample>{description}</streamsample>')
CHANNELS = "".join(f'<channel unit="uV" label="Ch{i}"/>' for i in range(1, 9))
DESCRIPTION = f'<description type="EEG" format="float32" source_id="amp-7">{CHANNELS}</description>'
FUTURE = ('<description type="EEG" format="float64" version="2"><channel unit="uV" label="a" scale="0.1"/>'
          '<filters/></description>')
EVENTS = ('<description type="Markers"><event code="3" label="go"/><event code="-7" label="a &amp; b"/>'
          '<event code="1.5" label="no code"/><event code="2147483648" label="past int32"/></description>')


def header(items=8, size=4, description=""):
    return LAYOUT.format(stream_bytes=16 + items * size, size=size, data_bytes=items * size, items=items,
                         description=description)


def stream_with_header(streams, text):
    """A stream whose XML area holds TEXT, as a writer of another program would leave it."""
    name = os.path.join(streams, "S")
    assert quorvel("mark", name, "1").returncode == 0
    with open(name + ".#", "r+b") as f:
        f.seek(128)
        f.write(text.encode() + b"\0")
    return name


EIGHT_UV = [{"label": f"Ch{i}", "unit": "uV"} for i in range(1, 9)]

CASES = {
    "none": (header(), None),
    "described": (header(description=DESCRIPTION),
                  {"format": "float32", "item_format": "float32", "type": "EEG", "source_id": "amp-7",
                   "channels": EIGHT_UV, "channels_match": True, "events": []}),
    # ds_XMLSetDatasize(4 items of 2 bytes) after the description
    "datasize edited": (header(items=4, size=2, description=DESCRIPTION),
                        {"format": "float32", "item_format": None, "type": "EEG", "source_id": "amp-7",
                         "channels": EIGHT_UV, "channels_match": False, "events": []}),
    "future fields": (header(items=1, size=8, description=FUTURE),
                      {"format": "float64", "item_format": None, "type": "EEG", "source_id": None,
                       "channels": [{"label": "a", "unit": "uV"}], "channels_match": True, "events": []}),
    # What each event code stands for; one whose code is no 32-bit integer is not read.
    "event labels": (header(items=0, description=EVENTS),
                     {"format": None, "item_format": None, "type": "Markers", "source_id": None, "channels": [],
                      "channels_match": False, "events": [{"code": 3, "label": "go"}, {"code": -7, "label": "a & b"}]}),
}


@pytest.mark.parametrize("case", CASES)
def test_info_json_shows_the_description(streams, case):
    text, expected = CASES[case]
    name = stream_with_header(streams, text)
    shown = info(name)
    assert shown["header"]["text"] == text
    assert shown["header"]["description"] == expected
    items, size = {"none": (8, 4), "described": (8, 4), "datasize edited": (4, 2), "event labels": (0, 4)}.get(case, (1, 8))
    assert shown["offsets"]["sample_size"] == 44 + items * size, "the walk never sees the description"


def test_info_text_shows_the_description(streams):
    name = stream_with_header(streams, header(description=DESCRIPTION))
    out = quorvel("info", name).stdout.splitlines()
    assert "description format float32, type EEG, source amp-7, 8 channels" in out
    assert "     0  Ch1  uV" in out and "     7  Ch8  uV" in out

    edited = stream_with_header(streams, header(items=4, size=2, description=DESCRIPTION))
    out = quorvel("info", edited).stdout
    assert ("description format float32 (the header's items are 2 bytes: read by their size), type EEG, "
            "source amp-7, 8 channels (not the header's item count)") in out

    labelled = stream_with_header(streams, header(items=0, description=EVENTS))
    out = quorvel("info", labelled).stdout.splitlines()
    assert "  event 3  go" in out and "  event -7  a & b" in out

    plain = stream_with_header(streams, header())
    assert "description" not in quorvel("info", plain).stdout

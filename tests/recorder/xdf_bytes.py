"""XDF read and written byte for byte in a few lines, apart from the
recorder's own reader and writer: what a stream's samples hold exactly (each
sample's stamp and the raw bytes of its values), and files made by hand."""
import struct
import xml.etree.ElementTree as ET

VALUE_BYTES = {"int8": 1, "int16": 2, "int32": 4, "int64": 8, "float32": 4, "double64": 8}


def _length(data, at):
    width = data[at]
    fmt = {1: "<B", 4: "<I", 8: "<Q"}[width]
    return struct.unpack_from(fmt, data, at + 1)[0], at + 1 + width


def read(path):
    """{name: {"header": xml, "stamps": [...], "values": [bytes per sample], "offsets": [(t, o)]}}
    for every stream, by its XDF name, in the order their samples come."""
    data = open(path, "rb").read()
    assert data[:4] == b"XDF:"
    at, streams, by_id = 4, {}, {}
    while at < len(data) and data[at] != 0:
        length, at = _length(data, at)
        tag = struct.unpack_from("<H", data, at)[0]
        content = data[at + 2:at + length]
        at += length
        if tag == 2:
            sid = struct.unpack_from("<I", content)[0]
            info = ET.fromstring(content[4:])
            s = {"header": content[4:].decode(), "name": info.findtext("name"), "format": info.findtext("channel_format"),
                 "channels": int(info.findtext("channel_count")), "stamps": [], "values": [], "offsets": []}
            by_id[sid] = streams[s["name"]] = s
        elif tag == 3:
            s = by_id[struct.unpack_from("<I", content)[0]]
            count, p = _length(content, 4)
            for _ in range(count):
                flag = content[p]
                p += 1
                if flag == 8:
                    s["stamps"].append(struct.unpack_from("<d", content, p)[0])
                    p += 8
                else:
                    s["stamps"].append(None)
                if s["format"] == "string":
                    texts = []
                    for _ in range(s["channels"]):
                        n, p = _length(content, p)
                        texts.append(content[p:p + n])
                        p += n
                    s["values"].append(b"\0".join(texts))
                else:
                    n = s["channels"] * VALUE_BYTES[s["format"]]
                    s["values"].append(content[p:p + n])
                    p += n
        elif tag == 4:
            sid, t, o = struct.unpack_from("<Idd", content)
            by_id[sid]["offsets"].append((t, o))
    return streams


def _chunk(tag, content):
    body = struct.pack("<H", tag) + content
    return struct.pack("<BQ", 8, len(body)) + body


def write(path, streams, offsets=None):
    """Writes an XDF file of STREAMS, each (header xml, [(stamp, value bytes)]),
    as another recorder would: one Samples chunk of each stream at a time.
    OFFSETS: {stream index: [(collection time, offset)]}, ClockOffset chunks."""
    out = [b"XDF:", _chunk(1, b"<?xml version=\"1.0\"?><info><version>1.0</version></info>")]
    for sid, (header, _) in enumerate(streams, 1):
        out.append(_chunk(2, struct.pack("<I", sid) + header.encode()))
        for t, o in (offsets or {}).get(sid - 1, []):
            out.append(_chunk(4, struct.pack("<Idd", sid, t, o)))
    for sid, (_, samples) in enumerate(streams, 1):
        for start in range(0, len(samples), 1000):
            part = samples[start:start + 1000]
            body = struct.pack("<IBQ", sid, 8, len(part))
            body += b"".join(b"\x08" + struct.pack("<d", t) + v for t, v in part)
            out.append(_chunk(3, body))
    for sid, (_, samples) in enumerate(streams, 1):
        out.append(_chunk(6, struct.pack("<I", sid) + ("<info><first_timestamp>%r</first_timestamp><last_timestamp>%r"
                                                        "</last_timestamp><sample_count>%d</sample_count></info>" %
                                                        (samples[0][0], samples[-1][0], len(samples))).encode()))
    with open(path, "wb") as f:
        f.write(b"".join(out))


def string_value(text):
    """One string channel's value as a sample holds it: its length, then its bytes."""
    return struct.pack("<BI", 4, len(text)) + text


def stream_header(name, channels, fmt, rate, stream_type="EEG", labels=None):
    chans = "".join("<channel><label>%s</label><unit>uV</unit></channel>" % l for l in (labels or []))
    return ("<?xml version=\"1.0\"?><info><name>%s</name><type>%s</type><channel_count>%d</channel_count>"
            "<nominal_srate>%s</nominal_srate><channel_format>%s</channel_format><source_id>hand</source_id>"
            "<desc><channels>%s</channels></desc></info>" % (name, stream_type, channels, rate, fmt, chans))

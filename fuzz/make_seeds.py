#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

The seeds are kept in the repository; rerun this only to change them.
Regression inputs found by fuzzing are added beside them by hand, under
names starting with "crash-" and saying what they caught.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

DEFAULT = ('<streamsample><reserved bytes="24"/><filesample><stream_count bytes="4"/><sample>'
           '<stream name="MarkerStream" bytes="16" sampling_rate="50"><timestamp bytes="4"/>'
           '<event bytes="4"/><data_items bytes="4"/><item_size bytes="4" value="0"/>'
           '<data bytes="0" items="0"/></stream></sample></filesample></streamsample>')
STREAM = DEFAULT[DEFAULT.index('<stream '):DEFAULT.index('</sample>')]
INDENTED = DEFAULT.replace('><', '>\r\n  <')
TWO_STREAMS = DEFAULT.replace(STREAM, STREAM + STREAM.replace('MarkerStream', 'second'))
ELEVEN_STREAMS = DEFAULT.replace(STREAM, STREAM * 11)
ESCAPES = DEFAULT.replace('MarkerStream', 'a&amp;b&lt;c&gt;d&quot;e&#x9;f&#xA;g h\u00e9')
TEXT_NODES = DEFAULT.replace('<data bytes="0" items="0"/>', '<data bytes="0" items="0"> x <![CDATA[<y>]]></data>')
MALFORMED = DEFAULT[:150]
# A text stream: 16 bytes of NUL-padded UTF-8 a sample (its first bytes, the
# input's arguments, stand for the record the decoder reads).
TEXTS = (DEFAULT.replace('value="0"', 'value="1"').replace('bytes="0" items="0"', 'bytes="16" items="16"')
         .replace('</filesample>', '</filesample><description format="string"/>'))


def write(target, name, data):
    directory = os.path.join(HERE, 'corpus', target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), 'wb') as f:
        f.write(data)


def header_input(items, item_size, rate, text):
    return struct.pack('<iii', items, item_size, rate) + text.encode('utf-8')


NODE = 512  # the node size the region target's view is made for


def region_image(text=DEFAULT, offset=8192, nodes=16, node_size=NODE, head=8192, tails=8192, tail_map=0,
                 size_words=()):
    header = struct.pack('<IIi16III', head, offset, nodes, *([tails] * 16), tail_map, node_size)
    header += bytes(44) + text.encode('utf-8')
    header += bytes(8192 - len(header))
    area = bytearray(16 * NODE)
    for k, size in enumerate(size_words):
        struct.pack_into('<I', area, k * node_size, size)
    return header + bytes(area)


def script(*steps):
    body = b''.join(struct.pack('<BH', op, arg) for op, arg in steps)
    return bytes([len(body)]) + body


def main():
    for name, items, item_size, rate, text in [
            ('default', 0, 4, 256, DEFAULT), ('indented', 640, 4, -5, INDENTED),
            ('two-streams', 3, 2, 1000, TWO_STREAMS), ('eleven-streams', -1, 4, 50, ELEVEN_STREAMS),
            ('escapes', 7, 4, 0, ESCAPES), ('text-nodes', 1, 1, 1, TEXT_NODES),
            ('malformed', 1, 4, 50, MALFORMED), ('empty', 0, 0, 0, ''), ('texts', 16, 1, 0, TEXTS)]:
        write('header', name, header_input(items, item_size, rate, text))
    write('header', 'unterminated', header_input(1, 4, 50, (DEFAULT * 30)[:8064]))

    # Claim a slot, push, read each way, edit the header, poke, read again.
    ring_walk = script((10, 1), (0, 100), (1, 240), (0, 0), (17, 0), (6, 0), (8, 0), (7, 0), (2, 2),
                       (18, 0x0A04), (19, 500), (20, 0), (0, 241), (0, 0xFFFF), (23, 3), (3, 2), (5, 2),
                       (13, 0), (16, 0), (11, 2), (12, 3), (14, 4), (15, 2))
    write('region', 'standard-small', ring_walk + region_image())
    write('region', 'written-nodes', ring_walk + region_image(head=8192 + 5 * NODE, size_words=[240, 1, 0, 241, 2604]))
    write('region', 'taken-slots', ring_walk + region_image(tail_map=0xFFFF, tails=8192 + NODE))
    write('region', 'hostile-positions', ring_walk + region_image(head=8190, tails=0xFFFFFFFC))
    write('region', 'twelve-large-nodes', ring_walk + region_image(nodes=12, node_size=680))
    # Nodes larger than a record: a 3000-byte payload pushed through the ring
    # must never reach a reader's 2604-byte buffer through the exports.
    large = script((10, 1), (0, 3000), (6, 0), (0, 3000), (7, 0), (9, 0), (8, 0), (1, 3000), (17, 0))
    write('region', 'nodes-larger-than-a-record', large + region_image(nodes=2, node_size=4096))
    write('region', 'stored-sizes-larger-than-a-record',
          large + region_image(nodes=2, node_size=4096, head=8192 + 4096, size_words=[4080]))
    write('region', 'offset-past-header', ring_walk + region_image(offset=8192 + 1024, nodes=12))
    write('region', 'beyond-the-view', ring_walk + region_image(nodes=17))
    write('region', 'no-header-text', ring_walk + region_image(text=''))

    for name, text in [('marker-stream', b'MarkerStream'), ('both-separators', b'a\\b/c\\MarkerStream'),
                       ('markup', b'x<y>&"\'z'), ('latin1', b'caf\xe9'), ('utf8', 'café ☕'.encode()),
                       ('broken-utf8', b'\xc3\x28\xed\xa0\x80\xf4\x90\x80\x80'), ('long', b'n' * 250),
                       ('trailing-separator', b'dir/'), ('empty', b''), ('controls', b'\t\r\n\x01 s')]:
        write('names', name, text)

    write_message_seeds()


def fnv1a(name):
    h = 0xCBF29CE484222325
    for b in name:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return struct.pack('<Q', h)


def message_input(choice, frames):
    return bytes([choice]) + b''.join(struct.pack('<H', len(f)) + f for f in frames)


def write_message_seeds():
    """A subscriber's view of a publisher: data messages, replies (wire version 4)."""
    topic = fnv1a(b'/tmp/MarkerStream')
    version = 4

    def envelope(count, sequence, sent):
        return struct.pack('<HHIQQqq', version, count, 1, 0xF00D, sequence, sent - 500, sent)

    def sample(number, record=struct.pack('<iiii', 1, 1000, 7, 0) + bytes(32), record_size=2604):
        return struct.pack('<HHIQ', record_size, len(record), 0, number) + record

    # One sample a message, then several, across the numbers whose low half
    # is 0, a message lost on the way and a ring lapped.
    batches = [(1, [5]), (2, [6, 7, 8]), (7, [9, 0xFFFFFFFF, 0x100000001]), (10, [0x100000009]),
               (11, [2**63, 2**63 + 1])]
    run = [f for sequence, numbers in batches
           for f in (topic, envelope(len(numbers), sequence, sequence * 1000000),
                     b''.join(sample(n) for n in numbers))]
    write('messages', 'data-run', message_input(0, run))
    # The most a message holds: full records to the byte bound, and 256 empty ones.
    full = [topic, envelope(5, 1, 1000), b''.join(sample(i + 1, bytes(2604)) for i in range(5)),
            topic, envelope(256, 6, 2000), b''.join(sample(i + 6, b'', 44) for i in range(256))]
    write('messages', 'data-full-batches', message_input(0, full))
    write('messages', 'probe-reply', message_input(1, [b'probe', struct.pack('<HHIQQqqq', version, 0, 0, 5, 1, 2, 3, 4)]))
    describe = struct.pack('<HHIQiIIIQQQQ', version, 0, 1, 5, 4096, 2620, 2604, 0, 1, 2, 0, 0)
    write('messages', 'describe-reply', message_input(2, [b'describe', describe, b'/tmp/MarkerStream',
                                                          DEFAULT.encode(), b'tcp://127.0.0.1:5000', b'boot']))
    write('messages', 'streams-reply', message_input(3, [b'streams', struct.pack('<HHIQ', version, 2, 0, 5), b'/tmp/A',
                                                         b'/tmp/B']))
    write('messages', 'requests', message_input(4, [b'probe', struct.pack('<Qq', 1, 2)]))
    write('messages', 'round-trip', message_input(7, [b'/tmp/MarkerStream', b'\x20' + bytes(47), bytes(3000), b'']))
    # Resuming: a request as a publisher takes it, and a replay between its
    # markers as a subscriber takes it.
    topic_value = struct.unpack('<Q', topic)[0]
    write('messages', 'resume-request', message_input(5, [b'resume', struct.pack('<HHIQQQQ', version, 0, 1, topic_value,
                                                                                   0xF00D, 42, 0)]))

    def marker(status, sequence, number):
        return struct.pack('<HHIQQQQ', version, status, 1, topic_value, 0xF00D, sequence, number)

    replay = [b'resumed', marker(0, 1, 42),
              topic, envelope(2, 1, 1000000), sample(42) + sample(43),
              topic, envelope(1, 4, 2000000), sample(45),
              b'resumed', marker(1, 900, 45),
              topic, envelope(1, 900, 3000000), sample(46)]
    write('messages', 'resume-replay', message_input(6, replay))


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: the payloads of the decoder's
unit-test tables (kept in step with them by hand) as decode_message seeds,
and streams of those payloads as frames, with the three control bytes that
frame_fuzz takes from the end, as frame seeds.

usage: make_corpus.py <out-dir>   (writes <out-dir>/decode_message, <out-dir>/frame)
"""
import hashlib
import os
import struct
import sys

PAYLOADS = [
    b'', b'  \n\n\t\r ', b'"ping"', b'"p\\u0069ng"', b'"\\u0070\\u0069\\u006e\\u0067"', b'""',
    b'"Ping"', b'" ping"', b'"ping\\n"', b'"pin"',
    b'{"url":"https://example.com/"}',
    b'{"url":""}',
    b'{"request_body":"a=1&b=2","request_headers":"X-A: 1\\r\\n","url":"http://e.com/"}',
    b'{"url":"a","url":"a"}',
    b'{"url":"a","request_body":"x","request_body":"y"}',
    b'{"url":"a","other":[1,2,{"x":null}],"other":true}',
    b'{"URL":"a"}', b'{"url ":"a"}', b'{"\\u0075rl":"a"}',
    b'{"url":"a","request_body":null}', b'{"url":"a","request_headers":1}',
    b'{"url":1}', b'{}', b'["a","b","c"]', b'1', b'true', b'false', b'null', b'-0.5e+10',
    b'{"url":"a"} \t\r\n', b'{"url":"a"}{"url":"b"}', b'{"url":"a"} x', b'[1] x', b'{"url":"a"}\x00',
    b'{"x":' + b'[' * 126 + b']' * 126 + b',"url":"a"}',
    b'{"x":' + b'[' * 127 + b']' * 127 + b',"url":"a"}',
    b'{"x":1e400,"url":"a"}', b'{"x":1e-400,"url":"a"}',
    b'{"x":18446744073709551615,"y":-9223372036854775808,"z":18446744073709551616,"url":"a"}',
    b'{"url":"a\tb"}', b'{"url":"a\\tb"}', b'{"url":"\\u0000"}',
    b'{"url":"\\ud800"}', b'{"url":"\\ud83d\\ude00"}', b'{"url":"\\udc00"}', b'{"url":"\\ud800\\u0041"}',
    b'{"url":"a",}', b'[1,]', b'[,1]', b'{"url" "a"}', b'{"url":"a" "b"}', b'[1 2]',
    b'{"url":"\xff"}', b'\xff', b'\xef\xbb\xbf"ping"', b'{"url":"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}',
    b'{"url":"\xc0\xaf"}', b'{"url":"\xed\xa0\x80"}',
    b'tru', b'nul', b'True', b'01', b'-', b'1.', b'1e', b'.5', b'"a\\x"', b'"a\\u12g4"', b'"abc',
    b'[', b'{', b'{"url"', b'{"url":', b'{"url":"a"', b'[1', b'{1:2}',
    b'"esc \\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9"',
]


def frame(body):
    return struct.pack('<I', len(body)) + body


def frame_streams():
    """Streams of frames followed by the control bytes (max piece, failing
    read, sink mode), which FuzzedDataProvider reads from the back."""
    good = [b'"ping"', b'{"url":"https://example.com/","request_body":"a=1"}', b'"\\u0001\\"\\\\\\t"']
    streams = [
        b'', b'\x06\x00', frame(b'"ping"'), b''.join(frame(p) for p in good),
        frame(b''), b'\x00\x00\x00\x80', b'\xff\xff\xff\xff', frame(b'"ping"')[:7],
        frame(b'"ping"\x00'), frame(b'"ping" "x"'), frame(b'"ping"') + b'\x0a\x00',
        b'\x0a\x00\x00\x00' + b'"abcdefgh"', b'\x1a\x00\x00\x00' + b'"' + b'x' * 24 + b'"',
        frame(b'"' + b'y' * 9000 + b'"') + frame(b'"ping"'),
    ]
    controls = [b'\x00\x00\x00', b'\x01\x00\x00', b'\x03\x02\x00', b'\x00\x00\x81',
                b'\x00\x00\x02', b'\x00\x00\x93', b'\x07\x03\x03']
    for i, s in enumerate(streams):
        yield s + controls[i % len(controls)]


def write_all(directory, items):
    os.makedirs(directory, exist_ok=True)
    for item in items:
        name = hashlib.sha1(item).hexdigest()
        with open(os.path.join(directory, name), 'wb') as f:
            f.write(item)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    write_all(os.path.join(out, 'decode_message'), PAYLOADS)
    write_all(os.path.join(out, 'frame'), list(frame_streams()) +
              [frame(p) + b'\x00\x00\x00' for p in PAYLOADS])


if __name__ == '__main__':
    main()

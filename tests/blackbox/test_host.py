"""The host binary end to end: frames in, frames, stderr and exit status out."""

import json
import re
import time

import pytest

from conftest import FATAL_LINE, frame, reply_frame

PONG = "pong (navbridge: native messaging host for Internet Explorer)"
UNKNOWN = "Unknown text command"
NO_MATCH = "data did not match any variant of untagged enum WebExtMessage"
NAVIGATION = json.dumps({"url": "http://127.0.0.1:9/form", "request_body": "a=1&b=2",
                         "request_headers": "Content-Type: application/x-www-form-urlencoded\r\n"}).encode()


def expect_quiet_end(host, status=0):
    """The host ends with `status` and writes nothing more on either stream."""
    assert host.wait() == status
    host.expect_no_output()
    assert host.stderr() == ""


def expect_fatal(host, text_pattern):
    """The host ends with status 101, one fatal line and nothing on stdout."""
    assert host.wait() == 101
    host.expect_no_output()
    stderr = host.stderr()
    match = FATAL_LINE.fullmatch(stderr)
    assert match, f"not one fatal line: {stderr!r}"
    assert re.fullmatch(text_pattern, match["text"]), stderr


def test_writes_nothing_before_the_first_message(start_host):
    host = start_host()
    assert host.running_after()
    host.expect_no_output()
    assert host.stderr() == ""
    host.send(frame(b'"ping"'))
    assert host.read_reply_frame() == reply_frame(PONG)
    host.close_stdin()
    expect_quiet_end(host)


TEXT_COMMANDS = [
    (b'"ping"', PONG),
    (b'"p\\u0069ng"', PONG),
    (b'"\\u0070\\u0069\\u006e\\u0067"', PONG),
    (b'\t"ping"\r\n', PONG),
    (b'"Ping"', UNKNOWN),
    (b'"PING"', UNKNOWN),
    (b'" ping"', UNKNOWN),
    (b'"ping\\n"', UNKNOWN),
    (b'"pin"', UNKNOWN),
    (b'"pings"', UNKNOWN),
    (b'""', UNKNOWN),
    # Bodies of 10 and 26 bytes: length bytes that a text-mode stream would
    # take for a line feed and an end-of-file mark.
    (b'"abcdefgh"', UNKNOWN),
    (b'"abcdefghijklmnopqrstuvwx"', UNKNOWN),
    (b'"caf\xc3\xa9 \xe2\x82\xac"', UNKNOWN),
]


def test_text_commands_one_at_a_time(start_host):
    host = start_host()
    for body, reply in TEXT_COMMANDS:
        host.send(frame(body))
        assert host.read_reply_frame() == reply_frame(reply), body
    host.close_stdin()
    expect_quiet_end(host)


def test_several_frames_in_one_write(start_host):
    host = start_host()
    host.send(b"".join(frame(body) for body, _ in TEXT_COMMANDS))
    for body, reply in TEXT_COMMANDS:
        assert host.read_reply_frame() == reply_frame(reply), body
    host.close_stdin()
    expect_quiet_end(host)


def test_frame_split_over_several_writes(start_host):
    host = start_host()
    data = frame(b'"ping"') + frame(b'"pin"')
    # Cut inside the first prefix, inside the first body, between the frames
    # and inside the second prefix.
    cuts = [0, 2, 7, 10, 13, len(data)]
    for start, end in zip(cuts, cuts[1:]):
        host.send(data[start:end])
        if end < 10:
            host.expect_no_output(0.1)
        time.sleep(0.05)
    assert host.read_reply_frame() == reply_frame(PONG)
    assert host.read_reply_frame() == reply_frame(UNKNOWN)
    host.close_stdin()
    expect_quiet_end(host)


def test_large_frame(start_host):
    host = start_host()
    host.send(frame(b'"' + b"a" * 1_000_000 + b'"') + frame(b'"ping"'))
    assert host.read_reply_frame() == reply_frame(UNKNOWN)
    assert host.read_reply_frame() == reply_frame(PONG)
    host.close_stdin()
    expect_quiet_end(host)


@pytest.mark.parametrize("answered", [0, 1])
@pytest.mark.parametrize("prefix_bytes", [0, 1, 2, 3])
def test_end_of_input_at_or_inside_a_length_prefix(start_host, answered, prefix_bytes):
    host = start_host()
    host.send(frame(b'"ping"') * answered + b"\x06\x00\x00\x00"[:prefix_bytes])
    for _ in range(answered):
        assert host.read_reply_frame() == reply_frame(PONG)
    host.close_stdin()
    expect_quiet_end(host)


def test_end_of_input_inside_a_body(start_host):
    host = start_host()
    host.send(b"\x0a\x00\x00\x00" + b'"abc')
    host.close_stdin()
    expect_fatal(host, "Failed to read the message: unexpected end of file")


@pytest.mark.parametrize("prefix", [b"\x00\x00\x00\x80", b"\xff\xff\xff\xff"])
def test_capacity_overflow(start_host, prefix):
    host = start_host()
    host.send(frame(b'"ping"'))
    assert host.read_reply_frame() == reply_frame(PONG)
    # Standard input stays open: the host must not wait for the body.
    host.send(prefix + b'"ping"')
    expect_fatal(host, "capacity overflow")


@pytest.mark.parametrize("body, description", [
    (b"", r".+"),
    (b"   ", r".+"),
    (b'{"a":1}', f".*{NO_MATCH}.*"),
    (b"42", f".*{NO_MATCH}.*"),
    (b'"ping"\x00', r".+"),
    (b'"ping" "ping"', r".+"),
    (b'"pi', r".+"),
])
def test_decoding_failure(start_host, body, description):
    host = start_host()
    host.send(frame(b'"ping"') + frame(body) + frame(b'"ping"'))
    assert host.read_reply_frame() == reply_frame(PONG)
    expect_fatal(host, "Failed to decode the message: " + description)


def test_navigation_request(start_host, navigation_expectation):
    reply_pattern, stderr_pattern = navigation_expectation
    host = start_host()
    host.send(frame(NAVIGATION))
    reply = host.read_reply_frame()
    text = json.loads(reply[4:])
    assert reply == frame(json.dumps(text).encode())
    assert reply_pattern.fullmatch(text), text
    # The host reads on after a navigation.
    host.send(frame(b'"ping"'))
    assert host.read_reply_frame() == reply_frame(PONG)
    host.close_stdin()
    assert host.wait() == 0
    host.expect_no_output()
    assert stderr_pattern.fullmatch(host.stderr()), host.stderr()


def test_closed_standard_output(start_host):
    host = start_host()
    host.proc.stdout.close()
    host.send(frame(b'"ping"'))
    assert host.wait() == 101
    stderr = host.stderr()
    match = FATAL_LINE.fullmatch(stderr)
    assert match, stderr
    assert re.fullmatch(
        r"Failed to (flush the stdout|write the size|write the message): .+ \(os error \d+\)",
        match["text"]), stderr


@pytest.mark.closed_descriptors
def test_missing_standard_input(start_host):
    host = start_host(stdin="closed")
    expect_quiet_end(host)


@pytest.mark.closed_descriptors
def test_missing_standard_output(start_host, navigation_expectation):
    _, stderr_pattern = navigation_expectation
    host = start_host(stdout="closed")
    host.send(frame(b'"ping"') + frame(NAVIGATION) + frame(b'"ping"'))
    time.sleep(0.1)
    host.send(frame(b'"x"'))
    host.close_stdin()
    # Every reply is dropped without a failure, and the navigation was handled.
    assert host.wait() == 0
    assert stderr_pattern.fullmatch(host.stderr()), host.stderr()

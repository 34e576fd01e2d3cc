#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The targets read their input with FuzzedDataProvider: numbers are taken from
the end of the input (the first number read is the last bytes, little-endian,
as the value minus the range's minimum), byte strings from the front. Input
below builds inputs the same way, so that each seed means what its name says.
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class Input:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # chunks in the order they are read

    def num(self, value, nbytes, minimum=0):
        v = value - minimum
        self.back.append(bytes((v >> (8 * i)) & 0xFF for i in range(nbytes)))
        return self

    def bytes(self, b):
        self.front += b
        return self

    def text(self, s):
        # ConsumeRandomLengthString: a backslash doubles itself, a backslash
        # followed by another character ends the text.
        self.front += s.replace(b"\\", b"\\\\") + b"\\x"
        return self

    def data(self):
        return bytes(self.front) + b"".join(reversed(self.back))


def frame(cmd, payload=b""):
    body = bytes([cmd, (0x30 + len(payload)) & 0xFF]) + payload
    s = sum(body) & 0xFF
    return b"$" + body + bytes([0x30 + (s >> 4), 0x30 + (s & 15)]) + b"\r"


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


INT_MIN = -(2**31)


def conversions():
    # ascii: the last 4 bytes; dec2bin: the 4 before; the rest is the text.
    cases = {
        "digit_and_binary": (7, 5, b"1011"),
        "letter_and_hex": (15, 255, b"ff1A"),
        "minus_one": (-1, 0, b""),
        "sixteen_mixed": (16, -7, b"10x1 0110"),
        "int_min": (INT_MIN, INT_MIN, b"0000000000000000000000000000000000000000000000000000001"),
        "int32_max": (2**31 - 56, 2**31 - 1, b"11111111111111111111111111111111111111111111111111111111111111111"),
        "long_hex": (9, 1 << 30, b"123456789abcdefABCDEF0123456789"),
        # ascii(2147483647): chr - 10 + 65 overflows an int unless computed wider.
        "ascii_int_max": (2**31 - 1, 2**31 - 1, b"1"),
    }
    for name, (chr_, n, text) in cases.items():
        write("conversions", name, Input().num(chr_, 4, INT_MIN).num(n, 4, INT_MIN).bytes(text).data())


def header_bytes(start, end, cw1=b"\x12\x34\x56\x78", cw2=b"\x9a\xbc\xde\xf0", lo=0x80, hi=0x200):
    h = bytearray(36)
    h[0:4] = cw1
    h[4:8] = cw2
    h[8:12] = struct.pack(">I", lo)
    h[12:16] = struct.pack(">I", hi)
    h[22:25] = struct.pack(">I", start)[1:]
    h[25:28] = struct.pack(">I", end)[1:]
    return bytes(h)


def image_header():
    # file size: the last 8 bytes; checksum: the 2 before; the rest is the file.
    cases = {
        "typical": (36 + 0x5000, 0xBEEF, header_bytes(0x1000, 0x4FFF) + bytes(range(64))),
        "one_block_at_zero": (36 + 128, 0, header_bytes(0, 0x7F)),
        "file_one_short": (36 + 0x4FFF, 0x0F00, header_bytes(0x1000, 0x4FFF)),
        "start_after_end": (1 << 40, 0xFFFF, header_bytes(0x2000, 0x1000)),
        "not_whole_blocks": (1 << 24, 0x10, header_bytes(0x80, 0x100)),
        "top_of_memory": (36 + (1 << 24), 0x1234, header_bytes(0xFFFF80, 0xFFFFFF)),
        "short_file": (20, 0x0A0B, header_bytes(0x010000, 0x01FFFF)[:24]),
        "empty": (0, 0, b""),
    }
    for name, (size, cs, file) in cases.items():
        write("image_header", name, Input().num(size, 8).num(cs, 2).bytes(file).data())


def reply_input(reply, cw1=b"\x12\x34\x56\x78", cw2=b"\x9a\xbc\xde\xf0", lo=0x80, hi=0x200,
                start=b"\x00\x10\x00", end=b"\x00\x4f\xff", block=0x1000, pattern=0x00000001, item3=0x100, item=3):
    i = Input()
    for b in cw1 + cw2:
        i.num(b, 1)
    i.num(lo, 4).num(hi, 4)
    for b in start + end:
        i.num(b, 1)
    i.num(block, 4).num(pattern, 4).num(item3, 4).num(item, 4, INT_MIN)
    return i.bytes(reply).data()


def reply_tests():
    long_item = lambda n, d: frame(ord("4"), bytes([8, 6, n, 1]) + d)
    cases = {
        "probe": (frame(ord("0")), {}),
        "handshake": (frame(ord("2")), {}),
        "item1": (long_item(1, b"\x12\x34\x56\x78"), {"item": 1}),
        "item2_checksum_not_looked_at": (long_item(2, b"\x9a\xbc\xde\xf0")[:-3] + b"zz\r", {"item": 2}),
        "item3_in_range": (long_item(3, b"\x00\x00\x01\x00"), {}),
        "item3_above_range": (long_item(3, b"\x00\x00\x02\x01"), {"item3": 0x201}),
        "item9": (long_item(9, b"\x00\x00\x10\x00"), {"item": 9}),
        "item10_wrong_d0": (long_item(10, b"\x01\x00\x4f\xff"), {"item": 10}),
        "item4": (frame(ord("4"), bytes([8, 2, 4, 1])), {"item": 4}),
        "item7_one_short": (frame(ord("4"), bytes([8, 2, 7, 1]))[:-1], {"item": 7}),
        "block_ack": (frame(ord("6"), b"\x00\x10\x00\x00"), {}),
        "block_ack_high_address": (frame(ord("6"), b"\x80\xff\xff\x00"), {"block": 0xFFFFFF80}),
        "pin_output": (frame(ord("8"), b"\x00\x00\x00\x01"), {}),
        "pin_output_hex_checksum": (frame(ord("8"), b"\x00\x00\xff\xff")[:-3] + b"A?\r", {"pattern": 0xFFFF}),
        "device_id": (b"$\x06\r", {"item": -1}),
        "empty": (b"", {"item": 2**31 - 1}),
    }
    for name, (reply, kw) in cases.items():
        write("reply_tests", name, reply_input(reply, **kw))


def sim_stream():
    def session(flags, rules=(), segments=(), delays=()):
        i = Input()
        i.num(flags, 1)
        for d in delays:
            i.num(d, 3)
        for r in rules:
            i.text(r)
        for step, data, seed in segments:
            i.num(step, 2).num(len(data), 2).num(seed, 8).bytes(data)
        return i.data()

    block = lambda addr, fill: frame(ord("5"), struct.pack("<I", addr)[:3] + b"\x80" + bytes([fill]) * 128)
    item = lambda n: frame(ord("3"), bytes([n, 0]))
    item_set = lambda n, a: frame(ord("3"), bytes([n, 0]) + struct.pack(">I", a)[1:])
    update = [
        (0, frame(ord("9")), 1),
        (2000, frame(ord("1")), 2),
        (1000, item(1) + item(2) + item(3), 3),
        (1000, item_set(9, 0x1000) + item_set(10, 0x10FF), 4),
        (1000, item(4) + item(5) + item(7), 5),
        (3000, block(0x1000, 0xA5), 6),
        (3000, block(0x1080, 0x5A), 7),
    ]
    write("sim_stream", "update", session(0, segments=update))
    write("sim_stream", "update_paced_delayed", session(1 | 2 | 4, delays=(300, 1500), segments=update))
    write("sim_stream", "update_prevaddr_drop", session(2 << 3, rules=(b"prevaddr:block=1", b"drop:cmd=9:once"), segments=update))
    write("sim_stream", "update_vanish", session(1 | (1 << 3), rules=(b"vanish:block=0:us=50",), segments=update))
    write("sim_stream", "update_hexcsum_stray", session(2 << 3, rules=(b"hexcsum:item=3", b"stray:cmd=1:value=0x24"), segments=update))
    others = [
        (0, b"\x00garbage$$9$X" + frame(ord("7"), b"\x80\x00\x00\x01"), 11),
        (10, frame(ord("7")) + b"$D1\r" + b"$3" + b"5" + b"\x09\x00\x12", 12),
        (10, b"\x34\x56" + b"00\r" + frame(ord("9"))[:-2] + b"xx", 13),
        (40000, block(0xFFFF80, 0x11) + block(0xFFFFC0, 0x22), 14),
    ]
    write("sim_stream", "framing_and_others", session(0, segments=others))
    write("sim_stream", "framing_paced_corrupt", session(1 | (1 << 3), rules=(b"corrupt:cmd=7:byte=3:xor=0xff",), segments=others))


if __name__ == "__main__":
    conversions()
    image_header()
    reply_tests()
    sim_stream()

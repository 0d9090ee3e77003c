"""API records in host order (as the control daemon hands them to the API server), built
from their fields by name, for scripts of moxapisv_host ("hex" output). The layouts are
the test host's (`moxapisv_host --layouts`, taken from moxapi.h's structs, the same the
host's "rec" kind builds from), so none is restated here; fields not given are zero or
empty. `script_hex(data)` gives the text of a "hex" rule."""

import functools
import json
import os
import struct
import subprocess


@functools.lru_cache(maxsize=None)
def layouts():
    """{kind: (size, {field: (offset, size, type, elem)})} from moxapi.h's structs, as the
    test host's "rec" kind builds them."""
    host = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "moxapisv_host")
    out = subprocess.run([host, "--layouts"], check=True, capture_output=True, text=True).stdout
    return {kind: (k["size"], {f[0]: tuple(f[1:]) for f in k["fields"]})
            for kind, k in json.loads(out).items()}


def record_size(kind):
    return layouts()[kind][0]


def _pack(name, value, size, type_, elem):
    if type_ in "iu":
        if not -(1 << (8 * size - 1)) <= value < (1 << (8 * size)):
            raise ValueError(f"{name}={value} does not fit {8 * size} bits")
        return (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
    if isinstance(value, bytes):  # raw bytes: nested records, or a text without its NUL
        if len(value) > size:
            raise ValueError(f"{name} longer than {size} bytes")
        return value.ljust(size, b"\0")
    texts = [value] if elem == size else list(value)
    if len(texts) > size // elem:
        raise ValueError(f"{name}: more texts than the field holds")
    out = b""
    for t in texts:
        t = t.encode()
        if len(t) >= elem:
            raise ValueError(f"{name}: text longer than {elem - 1}")
        out += t.ljust(elem, b"\0")
    return out.ljust(size, b"\0")


def record(kind, words=(), **values):
    """One record; `words` are the 32-bit entries that follow it (policy, per-server).
    Integers, texts (a list for a char[N][M]) or raw bytes by field name; fields not
    given are zero or empty."""
    total, fields = layouts()[kind]
    unknown = set(values) - set(fields)
    if unknown:
        raise KeyError(f"{kind} has no field {sorted(unknown)}")
    data = bytearray(total)
    for name, v in values.items():
        offset, fsize, type_, elem = fields[name]
        data[offset:offset + fsize] = _pack(name, v, fsize, type_, elem)
    return bytes(data) + b"".join(struct.pack("<I", w & 0xffffffff) for w in words)


def names(*rows):
    """An enumeration's output: count, then MOX_NAME rows; a row is a name or a dict."""
    out = struct.pack("<I", len(rows))
    for i, row in enumerate(rows):
        fields = {"name": row} if isinstance(row, str) else dict(row)
        fields.setdefault("priority", i)
        out += record("MOX_NAME", **fields)
    return out


def values(*params):
    """A values reply: a chain of MOX_VALUE records, each followed by its values, `offset`
    leading to the next record (0 on the last). A parameter is a dict of the record's
    fields with "value": an int or text (one value, `num` 0) or a list (a list record).
    Integers take 4 bytes, texts 32 (or "paramsize")."""
    out = b""
    for i, p in enumerate(params):
        p = dict(p)
        value = p.pop("value")
        items = value if isinstance(value, list) else [value]
        size = p.pop("paramsize", 4 if isinstance(items[0], int) else 32)
        data = b"".join(struct.pack("<i", v) if isinstance(v, int)
                        else v.encode().ljust(size, b"\0")[:size] for v in items)
        p.setdefault("display", 2)
        p.setdefault("type", 1 if isinstance(items[0], int) else 0)
        nxt = 0 if i == len(params) - 1 else len(out) + record_size("MOX_VALUE") + len(data)
        out += record("MOX_VALUE", size=record_size("MOX_VALUE"), offset=nxt, paramsize=size,
                      num=len(items) if isinstance(value, list) else 0, **p) + data
    return out


def ping_info(timeout, interval, errornum, lists):
    """A MOX_NP_PING_INFO: the settings, then the address lists (16 entries, the unused
    ones zero); each list is a sequence of addresses ("" for an empty entry)."""
    count = len(lists)
    lists = list(lists) + [[]] * (16 - count)
    entries = b"".join(record("MOX_NP_PING_ADDR_LIST", size=record_size("MOX_NP_PING_ADDR_LIST"),
                              ipaddrnum=len(addrs), ipaddr=list(addrs)) for addrs in lists)
    return record("MOX_NP_PING_INFO", size=record_size("MOX_NP_PING_INFO"), timeout=timeout,
                  interval=interval, errornum=errornum, ipaddrlistnum=count, list=entries)


def script_hex(data):
    return "hex " + data.hex()

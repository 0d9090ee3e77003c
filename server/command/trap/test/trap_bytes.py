"""The two trap messages of one event, written by hand (community "public", enterprise
1.3.6.1.4.1.58317, agent 10.0.0.1, error level, time stamp 300, request id 42), and the two
fields that change from run to run put back to those values."""

BINDINGS = bytes.fromhex(
    "306B"
    "3017060A2B06010401 83C74D0101 0409 6469736B2066756C6C"
    "300F060A2B06010401 83C74D0102 02010A"
    "3016060A2B06010401 83C74D0103 0408 31323A30303A3030"
    "3015060A2B06010401 83C74D0104 0407 73657276657231"
    "3010060A2B06010401 83C74D0105 0402 726D".replace(" ", ""))

V1_EXAMPLE = bytes.fromhex(
    "308195 020100 04067075626C6963 A48187 06082B0601040183C74D"
    "40040A000001 020106 020103 4302012C".replace(" ", "")) + BINDINGS

V2_EXAMPLE = bytes.fromhex(
    "3081AE 020101 04067075626C6963 A781A0 02012A 020100 020100 308194"
    "300E06082B060102010103004302012C"
    "3017060A2B06010603010104010006092B0601040183C74D03".replace(" ", "")) + BINDINGS[2:]


def read_ticks(msg, at):
    """The two-byte or one-byte TimeTicks item at `at`; returns its value and the message
    with the item as the example's 43 02 01 2C."""
    assert msg[at] == 0x43, msg.hex()
    n = msg[at + 1]
    value = int.from_bytes(msg[at + 2:at + 2 + n], "big")
    fixed = bytearray(msg[:at] + bytes([0x43, 0x02, 0x01, 0x2C]) + msg[at + 2 + n:])
    grow = 2 - n
    # Every enclosing length grows with the item: message, PDU, bindings (v2c: the
    # sysUpTime binding too).
    for length_at in _lengths_enclosing(msg, at):
        fixed[length_at] += grow
    return value, bytes(fixed)


def _lengths_enclosing(msg, at):
    """Offsets of the one-byte length values (short form, or the one byte after 81) of
    every item that encloses offset `at`."""
    out = []
    i = 0
    while i < at:
        tag, n = msg[i], msg[i + 1]
        if n == 0x81:
            length, length_at, head = msg[i + 2], i + 2, 3
        else:
            length, length_at, head = n, i + 1, 2
        constructed = tag & 0x20 or tag == 0x30
        if constructed and i + head + length > at:
            out.append(length_at)
            i += head
        else:
            i += head + length
    return out


def mask_request_id(msg):
    """The request id of a version 2c message and the message with it as 42 (02 01 2A).
    The message and PDU lengths are in the two-byte form (81 xx), as for every event."""
    pdu = 6 + 2 + msg[7]  # behind version and community
    at = pdu + 3
    assert msg[1] == 0x81 and msg[pdu] == 0xA7 and msg[pdu + 1] == 0x81, msg.hex()
    assert msg[at] == 0x02, msg.hex()
    n = msg[at + 1]
    rid = int.from_bytes(msg[at + 2:at + 2 + n], "big")
    fixed = bytearray(msg[:at] + bytes([0x02, 0x01, 0x2A]) + msg[at + 2 + n:])
    fixed[2] -= n - 1
    fixed[pdu + 2] -= n - 1
    return rid, bytes(fixed)

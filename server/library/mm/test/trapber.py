"""A small BER encoder of SNMP version 1 traps, for the tests of the trap decoder: a well
formed trap, or one broken at a chosen element."""

import struct


def tlv(tag, value, length=None):
    """One element; `length` (bytes of the length field, already encoded) overrides the
    encoded length of `value`."""
    if length is None:
        n = len(value)
        if n < 0x80:
            length = bytes([n])
        else:
            body = n.to_bytes((n.bit_length() + 7) // 8, "big")
            length = bytes([0x80 | len(body)]) + body
    return bytes([tag]) + length + value


def integer(v, width=None):
    if width is None:
        width = max(1, (v.bit_length() + 8) // 8)
    return tlv(0x02, v.to_bytes(width, "big", signed=False))


def bmc_message(text=b"", severity=0, code=0xFFFFFFFF, length=None):
    """The BMC's message: severity at 26, code at 65 (little-endian), text from 69, NUL
    second to last; `length` pads or cuts the whole to that size."""
    head = bytearray(69)
    head[26] = severity
    head[65:69] = struct.pack("<I", code)
    msg = bytes(head) + text + b"\0\0"
    if length is not None:
        msg = (msg + b"\0" * length)[:length]
    return msg


def trap(specific=0x00FF0000, message=None, agent=bytes([198, 18, 1, 2]), pdu_tag=0xA4,
         community=b"public", spec_raw=None, value_tag=0x04, value_len=None, agent_raw=None):
    """A version 1 trap. The keyword arguments break single elements: the PDU's tag, the
    community (b"" for an empty one), the specific-trap's whole element, the tag of the
    first binding's value, its encoded length field, the agent-addr's whole element."""
    message = bmc_message(length=69) if message is None else message
    spec = spec_raw if spec_raw is not None else integer(specific, 4 if specific >= 1 << 23 else None)
    agent_el = agent_raw if agent_raw is not None else tlv(0x40, agent)
    varbind = tlv(0x30, tlv(0x06, bytes([0x2B, 6, 1, 4, 1, 119, 1])) +
                  tlv(value_tag, message, value_len))
    pdu = (tlv(0x06, bytes([0x2B, 6, 1, 4, 1, 119])) + agent_el + integer(6) + spec +
           tlv(0x43, bytes([1])) + tlv(0x30, varbind))
    return tlv(0x30, integer(0) + tlv(0x04, community) + tlv(pdu_tag, pdu))

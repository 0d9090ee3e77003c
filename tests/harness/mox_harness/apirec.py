"""API records in host order (as the control daemon hands them to the API server), built
from their fields by name, for scripts of moxapisv_host ("hex" output). A record's
layout is written once here, with its size checked against the header's; fields not
given are zero or empty. `script_hex(data)` gives the text of a "hex" rule."""

import struct

# (field, struct format) in order; "Nx" entries are the header's padding.
LAYOUTS = {
    "MOX_NAME": [("name", "256s"), ("comment", "256s"), ("priority", "i"), ("reserve", "12s"),
                 ("type", "32s")],
    "MOX_CLS_INFO": [("name", "256s"), ("comment", "256s"), ("reserve", "16s"), ("bootto", "I"),
                     ("hbto", "I"), ("hbitv", "I"), ("hbport", "H"), ("apiport", "H"),
                     ("trnport", "H"), ("pad1", "2x"), ("stall", "i"), ("toratio", "I")],
    "MOX_CLS_INFO_EX": [
        ("ver", "i"), ("size", "i"), ("name", "256s"), ("comment", "256s"), ("reserve", "12s"),
        ("sysinfoflag", "i"), ("bootto", "I"), ("hbto", "I"), ("hbitv", "I"), ("hbport", "H"),
        ("apiport", "H"), ("trnport", "H"), ("pad1", "2x"), ("stall", "i"), ("toratio", "I"),
        ("clsvport", "H"), ("pad2", "2x"), ("apito", "I"), ("lankhbport", "H"), ("wmport", "H"),
        ("alertport", "H"), ("method", "32s"), ("action", "32s"), ("pad3", "2x"), ("notify", "I"),
        ("maxreboot", "I"), ("resettime", "I"), ("mail", "512s"), ("hbdelay", "I"),
        ("mondelay", "I"), ("logmethod", "i"), ("logport", "H"), ("pad4", "2x"),
        ("sigtermflag", "i"), ("usehbflag", "i"), ("monto", "I"), ("usewnflag", "i"),
        ("exclusion", "i"), ("altexecflag", "i"), ("foinfo", "i"), ("deliverytype", "I"),
        ("autoreturn", "I")],
    "MOX_CLSADD_INFO_EX": [
        ("ver", "i"), ("size", "i"), ("cialertflag", "i"), ("cialertgrp", "i"),
        ("cialertmon", "i"), ("cialertsrv", "i"), ("fstopflag", "i"), ("fstopact", "32s"),
        ("fstopto", "i"), ("enalertflag", "i"), ("cpufreqflag", "i"), ("autoactflag", "i"),
        ("rscactctrl", "i"), ("rscdeactctrl", "i"), ("monactctrl", "i"), ("nprecoveryact", "i"),
        ("procrecoveryact", "i"), ("harecoveryretry", "i"), ("harecoveryact", "i"),
        ("notrecoveryact", "i"), ("rscrecoveryact", "i"), ("fstopscriptflag", "i"),
        ("reserve", "976s")],
    "MOX_CLSJRA_INFO": [
        ("instpath", "1024s"), ("heapsize", "i"), ("loglevel", "16s"), ("loggennum", "i"),
        ("logrotatemethod", "i"), ("logsize", "i"), ("logstarttime", "64s"),
        ("logrotateint", "i"), ("mearetry", "i"), ("changecnt", "i"), ("meaint", "i"),
        ("gcmeaint", "i"), ("wlmearetry", "i"), ("wlchangecnt", "i"), ("wlmeaint", "i"),
        ("wlavemeaint", "i"), ("adminport", "i"), ("conretry", "i"), ("conwait", "i"),
        ("lbadminport", "i"), ("healthchk", "i"), ("htmldir", "1024s"), ("htmlfile", "256s"),
        ("htmlrefile", "256s"), ("htmlretry", "i"), ("htmlwait", "i"), ("lbtype", "i"),
        ("port", "i"), ("mgmtip", "82s"), ("reserve", "934s")],
    "MOX_MDAGENT_INFO": [("flushsleept", "I"), ("reserve", "12s"), ("agentport", "H"),
                         ("driverport", "H"), ("autorecovery", "I"), ("reqlimit", "I")],
    "MOX_MDAGENTADD_INFO": [
        ("sync", "I"), ("srvto", "I"), ("conto", "I"), ("sendto", "I"), ("recvto", "I"),
        ("ackto", "I"), ("bminterval", "I"), ("flushcount", "I"), ("sendtimeout", "i"),
        ("optmode", "i"), ("recoversize", "i"), ("recoverretry", "i"), ("mdstartwait", "i"),
        ("cpioto", "i"), ("statistics", "i"), ("errcpact", "32s"), ("errdpact", "32s"),
        ("reserve", "932s")],
    "MOX_SRV_INFO": [("name", "256s"), ("comment", "256s"), ("reserve", "16s"),
                     ("version", "16s"), ("edition", "16s"), ("index", "I")],
    "MOX_SRV_INFO_EX": [
        ("ver", "i"), ("size", "i"), ("name", "256s"), ("comment", "256s"), ("reserve", "8s"),
        ("vmflag", "i"), ("reserve2", "i"), ("version", "16s"), ("edition", "16s"),
        ("path", "1024s"), ("ostype", "256s"), ("index", "I"), ("product", "256s")],
    "MOX_IC_INFO": [("name", "256s"), ("type", "32s"), ("comment", "256s"), ("reserve", "16s"),
                    ("priority", "I"), ("communicate", "I"), ("devid", "I")],
    "MOX_NP_INFO": [("ver", "i"), ("size", "i"), ("name", "256s"), ("type", "32s"),
                    ("comment", "256s"), ("reserve", "16s"), ("devid", "i")],
    "MOX_GRP_INFO": [("name", "256s"), ("type", "32s"), ("comment", "256s"), ("failover", "I"),
                     ("reserve", "4s"), ("migflag", "I"), ("forcestart", "I"), ("start", "I"),
                     ("exclusive", "I"), ("failback", "I")],
    "MOX_RSC_COMMON": [
        ("ver", "i"), ("size", "i"), ("name", "256s"), ("type", "32s"), ("comment", "256s"),
        ("actaction", "I"), ("actto", "I"), ("actretry", "I"), ("actinterval", "I"),
        ("actfo", "i"), ("deactaction", "I"), ("deactto", "I"), ("deactretry", "I"),
        ("deactinterval", "I"), ("depends", "1024s"), ("title", "256s"), ("icon", "I"),
        ("class_", "I"), ("paramnum", "I"), ("ctlcmd", "I"), ("actscriptflag", "i"),
        ("deactscriptflag", "i"), ("reserve", "8s")],
    "MOX_MON_COMMON": [
        ("ver", "i"), ("size", "i"), ("name", "256s"), ("type", "32s"), ("comment", "256s"),
        ("target", "256s"), ("timing", "I"), ("interval", "I"), ("timeout", "I"),
        ("reconfirmation", "I"), ("reltype", "32s"), ("relname", "256s"), ("action", "I"),
        ("retry", "I"), ("threshold", "i"), ("startmonwait", "I"), ("nice", "i"),
        ("title", "256s"), ("icon", "I"), ("class_", "I"), ("paramnum", "I"), ("ctlcmd", "I"),
        ("actscriptflag", "i"), ("getdumpflag", "I"), ("actmigflag", "I"), ("reserve", "4s")],
    "MOX_MON_COMMON_EX": [
        ("ver", "i"), ("size", "i"), ("name", "256s"), ("type", "32s"), ("comment", "256s"),
        ("target", "256s"), ("timing", "I"), ("interval", "I"), ("timeout", "I"),
        ("reconfirmation", "I"), ("reltype", "32s"), ("relname", "256s"), ("action", "I"),
        ("retry", "I"), ("threshold", "i"), ("scrptthreshold", "i"), ("startmonwait", "I"),
        ("nice", "i"), ("title", "256s"), ("icon", "I"), ("class_", "I"), ("paramnum", "I"),
        ("ctlcmd", "I"), ("rstscriptflag", "i"), ("foscriptflag", "i"), ("actscriptflag", "i"),
        ("getdumpflag", "I"), ("actmigflag", "I"), ("simuflag", "i"),
        ("tonoreconfirmationflag", "i"), ("tonorecoveryflag", "i"), ("reserve", "56s")],
    "MOX_DEV_INFO": [("type", "32s"), ("devid", "I"), ("info", "1024s"), ("extend", "1024s"),
                     ("reserve", "16s")],
    "MOX_NP_PING_ADDR_LIST": [("ver", "i"), ("size", "i"), ("ipaddrnum", "i"),
                              ("ipaddr", "736s"), ("reserve", "16s")],
    "MOX_SRVADD_INFO": [("ver", "i"), ("size", "i"), ("nwnum", "i"), ("mdcnum", "i"),
                        ("ronum", "i"), ("nwoffset", "i"), ("mdcoffset", "i"), ("rooffset", "i"),
                        ("ipminum", "i"), ("ipmioffset", "i"), ("cpufreqstat", "32s"),
                        ("vmtype", "32s"), ("shtdwnctrl", "i"), ("reserve_int", "i"),
                        ("reserve", "944s")],
    "MOX_VALUE": [("ver", "i"), ("size", "i"), ("name", "256s"), ("type", "I"), ("display", "I"),
                  ("offset", "i"), ("paramsize", "i"), ("num", "i"), ("srvsep", "i"),
                  ("reserve", "16s")],
}

SIZES = {"MOX_NAME": 560, "MOX_CLS_INFO": 556, "MOX_CLS_INFO_EX": 1220,
         "MOX_CLSADD_INFO_EX": 1092, "MOX_CLSJRA_INFO": 3744, "MOX_MDAGENT_INFO": 28,
         "MOX_MDAGENTADD_INFO": 1056, "MOX_SRV_INFO": 564, "MOX_SRV_INFO_EX": 2108,
         "MOX_IC_INFO": 572, "MOX_NP_INFO": 572, "MOX_GRP_INFO": 572, "MOX_RSC_COMMON": 1900,
         "MOX_MON_COMMON": 1420, "MOX_MON_COMMON_EX": 1496, "MOX_VALUE": 304,
         "MOX_DEV_INFO": 2100, "MOX_NP_PING_ADDR_LIST": 764, "MOX_SRVADD_INFO": 1056}


def record(kind, words=(), **values):
    """One record; `words` are the 32-bit entries that follow it (policy, per-server)."""
    layout = LAYOUTS[kind]
    fmt = "<" + "".join(f for _, f in layout)
    known = {n for n, f in layout if not f.endswith("x")}
    unknown = set(values) - known
    if unknown:
        raise KeyError(f"{kind} has no field {sorted(unknown)}")
    args = []
    for name, f in layout:
        if f.endswith("x"):
            continue
        v = values.get(name, b"" if f.endswith("s") else 0)
        args.append(v.encode() if isinstance(v, str) else v)
    data = struct.pack(fmt, *args)
    assert len(data) == SIZES[kind], (kind, len(data))
    return data + b"".join(struct.pack("<I", w & 0xffffffff) for w in words)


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
        nxt = 0 if i == len(params) - 1 else len(out) + SIZES["MOX_VALUE"] + len(data)
        out += record("MOX_VALUE", size=SIZES["MOX_VALUE"], offset=nxt, paramsize=size,
                      num=len(items) if isinstance(value, list) else 0, **p) + data
    return out


def ping_info(timeout, interval, errornum, lists):
    """A MOX_NP_PING_INFO: the settings, then the address lists (16 entries, the unused
    ones zero); each list is a sequence of addresses ("" for an empty entry)."""
    out = struct.pack("<6i", 0, 12248, timeout, interval, errornum, len(lists))
    for i in range(16):
        addrs = lists[i] if i < len(lists) else []
        out += record("MOX_NP_PING_ADDR_LIST", size=764, ipaddrnum=len(addrs),
                      ipaddr=b"".join(a.encode().ljust(46, b"\0") for a in addrs))
    return out


def script_hex(data):
    return "hex " + data.hex()

"""mox.conf and the policies a cluster test needs, built from parts: the cluster block,
servers with their interconnect devices, heartbeat kinds, groups, resources, monitors, and
the process manager's slots. Every builder returns XML text; `mox_conf` wraps parts into
the file."""

from .cluster import INSTALL_PATH

# The smallest heartbeat time-out in whole seconds above the one-second interval, for cases
# that do not test the time-out: waits derived from it (the node manager's node-map
# comparison at boot, moxpm's wait for moxrc's stop) stay short.
HBTO = 2000
HBINT = 1000


def fields(values, sep="_"):
    """{"start": 1, "deact_action": 2, "deact_timeout": 9} ->
    <start>1</start><deact><action>2</action><timeout>9</timeout></deact>; with sep="/",
    keys as paths ("mount/point"). Keys that share a prefix share its element: the
    configuration library reads only the first of two sibling elements with one name."""
    tree = {}
    for key, value in values.items():
        node = tree
        *parents, leaf = key.split(sep)
        for p in parents:
            node = node.setdefault(p, {})
            if not isinstance(node, dict):
                raise ValueError(f"{key}: {p} holds a value and elements")
        if leaf in node:
            raise ValueError(f"{key}: given twice")
        node[leaf] = value

    def xml(node):
        return "".join(f"<{k}>{xml(v) if isinstance(v, dict) else v}</{k}>"
                       for k, v in node.items())
    return xml(tree)


def cluster(hbto=HBTO, hbint=None, api_port=None, api_timeout=None, trns_port=None,
            name=None, extra=""):
    """The <cluster> block; parts left None are not written (the daemons' defaults)."""
    body = f"<name>{name}</name>" if name is not None else ""
    if api_port is not None or api_timeout is not None:
        body += "<api>"
        body += f"<port>{api_port}</port>" if api_port is not None else ""
        body += f"<timeout>{api_timeout}</timeout>" if api_timeout is not None else ""
        body += "</api>"
    body += f"<trns><port>{trns_port}</port></trns>" if trns_port is not None else ""
    body += "<heartbeat>"
    body += f"<timeout>{hbto}</timeout>" if hbto is not None else ""
    body += f"<interval>{hbint}</interval>" if hbint is not None else ""
    body += "</heartbeat>"
    return f"<cluster>{body}{extra}</cluster>"


def servers(names, devices=None, extra=None):
    """<server> records with priorities in list order. `devices(name)` gives the server's
    interconnect devices as [(id, info, type or None)]; `extra(name)` more of its body."""
    out = ""
    for i, s in enumerate(names):
        body = f"<priority>{i}</priority>"
        for dev_id, info, kind in (devices(s) if devices else ()):
            body += f'<device id="{dev_id}">'
            body += f"<type>{kind}</type>" if kind else ""
            body += f"<info>{info}</info></device>"
        body += extra(s) if extra else ""
        out += f'<server name="{s}">{body}</server>'
    return out


def lan_devices(c, names, networks=("ic1",)):
    """`devices` for `servers`: one LAN device per network at the server's address; a
    configured server that is not simulated gets host address 100 + its position."""
    def devices(s):
        if s not in c.servers:
            return [(i, f"198.18.{i + 1}.{100 + list(names).index(s)}/24", "lan")
                    for i, _ in enumerate(networks)]
        return [(i, f"{c.address(s, net)}/24", "lan") for i, net in enumerate(networks)]
    return devices


def heartbeat(resources, devices=True):
    """The <heartbeat> block: `resources` maps each heartbeat kind to its resource names
    (priorities in list order); with `devices`, each resource on the server device of its
    position."""
    body = "".join(f'<types name="{kind}"/>' for kind in resources)
    for kind, names in resources.items():
        for i, n in enumerate(names):
            dev = f"<device>{i}</device>" if devices else ""
            body += f'<{kind} name="{n}"><priority>{i}</priority>{dev}</{kind}>'
    return f"<heartbeat>{body}</heartbeat>"


def group(name, resources=(), policy=(), **attrs):
    """A failover group; `resources` as "type@name" (a bare name is of type exec)."""
    values = {"type": "failover", "start": 1, "failover": 1, "exclusive": 0, "failback": 0}
    values.update(attrs)
    body = fields(values)
    body += "".join(f'<resource name="{r if "@" in r else "exec@" + r}"/>' for r in resources)
    body += "".join(f'<policy name="{s}"><order>{i}</order></policy>'
                    for i, s in enumerate(policy))
    return f'<group name="{name}">{body}</group>'


def resource(name, depend=(), kind="exec", **attrs):
    body = fields(attrs) + "".join(f'<depend name="{d}"/>' for d in depend)
    return f'<{kind} name="{name}">{body}</{kind}>'


def disk(name, device, disktype="disk", depend=(), **parameters):
    """A disk resource with every parameter in one <parameters> element (`resource` would
    write one such element per key, and only the first is read)."""
    params = fields({"device": device, "disktype": disktype, **parameters})
    body = f"<parameters>{params}</parameters>" + "".join(f'<depend name="{d}"/>' for d in depend)
    return f'<disk name="{name}">{body}</disk>'


def resources(body, kinds=("exec",)):
    return "<resource>" + "".join(f'<types name="{k}"/>' for k in kinds) + body + "</resource>"


def monitors(body, kinds):
    return "<monitor>" + "".join(f'<types name="{k}"/>' for k in kinds) + body + "</monitor>"


def mox_conf(*parts):
    return '<?xml version="1.0"?>\n<root>' + "".join(parts) + "</root>\n"


# ----- the process manager's policy ---------------------------------------------------

def slot(type_, **kw):
    s = {"type": type_, "wait": 5, "recover": 1, "retry": 0, "abort": 1, "waitexit": 5}
    s.update(kw)
    return s


def _slot_xml(index, s):
    if s is None:
        return f"<exec{index}><type></type></exec{index}>"
    return f"<exec{index}>{fields(s)}</exec{index}>"


def pm_policy(slots, exits=(), extra="", elog=True):
    """pm.pol: up to four daemon slots in start order, exit commands as (type, action,
    _) and the halt and reboot commands of the recording stand-in."""
    slots = list(slots)
    body = "".join(_slot_xml(i, s) for i, s in enumerate(slots + [None] * (4 - len(slots))))
    for i in range(4):
        t = exits[i][0] if i < len(exits) else ""
        body += f"<exit{i}><type>{t}</type></exit{i}>"
    acts = "".join(f"<{t}>{act}</{t}>" for t, act, _ in exits)
    log = ("<elog><path>bin/moxelog.sh</path><arcpath>log</arcpath><rotate>2</rotate>"
           "<pattern>1</pattern></elog>") if elog else ""
    return (f"<root><pm><path>bin/moxpm</path><lockf>{INSTALL_PATH}/work/pm.lock</lockf>"
            f"{body}<halt>exec /sbin/shutdown -h now</halt>"
            f"<reboot>exec /sbin/shutdown -r now</reboot>{log}{extra}</pm>"
            f"<cluster><downnotify>1</downnotify>{acts}</cluster></root>")

# Shared by scripts/demo and its tour steps (sourced, not run): the demo cluster's one
# configuration, the start of a server's daemons as its boot would start them, and waits
# with deadlines.
#
# The configuration lives here only: two servers on the interconnects ic1 and ic2, LAN
# heartbeats on both, a ping network-partition resource on the ic2 router, the group g1
# and its resources, the demo monitor, a disk monitor reading g1's disk, the user-space
# stall monitor measuring its cycle without a watchdog (method none) and, with the mirror
# disk, md1's monitor. A resource joins g1 with one entry in
# DEMO_RESOURCES, its definition in demo_resource_defs and its type in DEMO_RESOURCE_TYPES
# (plus the type's policy file in demo_write_files when the install tree has none).
# The mirror settings are built in as well: the driver commands' stand-ins first along the
# keepers' PATH, so that the mirror agent loads the driver's simulator (demo_mirror_tree)
# and never a kernel module.

inst="${MOX_INSTALL_PATH:-/opt/vek/kestravion}"
first="${MOX_DEMO_SERVER:-server1}"
second="${MOX_DEMO_PEER:-server2}"
client="${MOX_DEMO_CLIENT-client}"      # empty: no client outside (the test)
hbto="${MOX_DEMO_HBTO:-6000}"           # heartbeat time-out, milliseconds
fip_address=198.18.1.100               # g1's floating address on ic1
disk_point="$inst/work/disk1"          # where g1's disk is mounted
md_point=/mnt/md1                      # where the mirror disk md1 is mounted
stub_path="$inst/stub-bin:/usr/sbin:/usr/bin:/sbin:/bin"   # the driver stand-ins first
# The cluster key both servers hold: heartbeats and alert datagrams are signed with it.
hb_key="${MOX_DEMO_KEY:-$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')}"

cluster() { "$MOX_HARNESS_CLI" "$@"; }
on() { s=$1; shift; "$MOX_HARNESS_CLI" exec "$s" -- "$@"; }
say() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/    /'; }

# until_ok SECONDS WHAT CMD...: runs CMD every 0.2 s until it succeeds; gives up after
# SECONDS with "demo: WHAT did not happen".
until_ok() {
    secs=$1 what=$2 n=0
    shift 2
    until "$@" >/dev/null 2>&1; do
        n=$((n + 1))
        [ $n -lt $((secs * 5)) ] || { echo "demo: $what did not happen within $secs s" >&2; exit 1; }
        sleep 0.2
    done
}

# The group's resources in start order ("type@name"): the address and the disk (an ext4
# image behind a loop device on each server), then the script, whose type comes after
# disks and which depends on the address.
DEMO_RESOURCES="fip@fip1 disk@disk1 exec@script1"
DEMO_RESOURCE_TYPES="fip disk exec"
# An SNMP manager on each server's own 127.0.0.1 (the tour's snmptrapd), for events whose
# catalogue entry names "trap".
DEMO_TRAP='<trap><snmpsrv name="m1"><srvname>127.0.0.1</srvname><port>11162</port><snmpver>v1</snmpver><snmpcom>public</snmpcom></snmpsrv></trap>'
demo_resource_defs() {
    t="<act><timeout>20</timeout></act><deact><timeout>20</timeout></deact>"
    printf '%s' "<fip name=\"fip1\">$t<parameters><ip>$fip_address</ip><ping><timeout>0</timeout></ping></parameters></fip>"
    printf '%s' "<disk name=\"disk1\">$t<parameters><device>$inst/dev/disk1</device><mount><point>$disk_point</point></mount><fsck><timing>0</timing></fsck></parameters></disk>"
    printf '%s' "<exec name=\"script1\">$t<depend name=\"fip1\"/></exec>"
    demo_mirror_defs
}

# The mirror disk md1 of the tour's 93-mirror-init: a CP and a DP on each server, mirrored
# over ic1. Until the tour's 97-mirror-group puts it in g1 (demo_conf mirror) it is in no
# group and its type is not listed, so the cluster leaves it alone; only the mirror
# commands read it.
demo_mirror_defs() {
    sides=""
    for s in "$first" "$second"; do
        sides="$sides<server name=\"$s\"><parameters><diskdev><cppath>$inst/dev/md1cp-$s</cppath><dppath>$inst/dev/md1dp-$s</dppath></diskdev><mount><point>$md_point</point></mount></parameters></server>"
    done
    printf '%s' "<md name=\"md1\"><act><timeout>180</timeout></act><deact><timeout>180</timeout></deact>$sides<parameters><nmppath>/dev/NMP1</nmppath><fs>ext4</fs><netdev name=\"0\"><device>0</device><priority>0</priority></netdev></parameters></md>"
}

# demo_mirror_tree SERVER: the driver commands' stand-ins in stub-bin (insmod starts the
# driver's simulator, mknod stands a loop device in for /dev/NMP1) and the build of the
# mirror function library that talks to that simulator, in place of the installed one.
demo_mirror_tree() {
    on "$1" sh -c '
        set -e
        tree=$0 bin=$1 src=$2
        mkdir -p "$tree/stub-bin"
        printf "INST=%s\nSIM=%s\nFUSE=%s\n" "$tree" "$bin/mirkern-sim" "$bin/nmp-fuse" > "$tree/stub-bin/stub.env"
        for n in insmod rmmod mknod rm lsmod; do
            cp "$src/tests/tools/driver-stubs/driver-stub" "$tree/stub-bin/$n"
            chmod 755 "$tree/stub-bin/$n"
        done
        cp "${bin%/*}/lib-simdriver/libmoxmdfunc.so.1.0" "$tree/lib/libmoxmdfunc.so.1.0"' \
        "$inst" "$MOX_DEMO_BIN" "$(pwd)"
}

# The virtual address of the tour's route step, announced by RIP where g1 runs.
vip_address=198.18.1.105
demo_vip_defs() {
    t="<act><timeout>20</timeout></act><deact><timeout>20</timeout></deact>"
    src="<server name=\"$first\"><parameters><multicast><srcaddr>198.18.1.1</srcaddr></multicast></parameters></server><server name=\"$second\"><parameters><multicast><srcaddr>198.18.1.2</srcaddr></multicast></parameters></server>"
    printf '%s' "<vip name=\"vip1\">$t$src<parameters><ip>$vip_address</ip><ifname>ic1</ifname><protocol>RIPver2</protocol><multicast><dstaddr>224.0.0.9</dstaddr><srcaddr>198.18.1.1</srcaddr><interval>1</interval></multicast><ping><timeout>0</timeout></ping></parameters></vip>"
}

# The VM of the tour's VM step: a guest of libvirt's test driver, whose node file (shut off)
# each connection reads afresh, found through the uri_default of each server's libvirt.conf.
demo_vm_defs() {
    t="<act><timeout>30</timeout></act><deact><timeout>30</timeout></deact>"
    printf '%s' "<vm name=\"vm1\">$t<parameters><vmtype>1</vmtype><reqtimeout>10</reqtimeout><starttimeout>0</starttimeout><stoptimeout>10</stoptimeout><vmname>vm1</vmname><libpath>/usr/lib/x86_64-linux-gnu/libvirt.so.0</libpath></parameters></vm>"
}

# The ESX resource of the tour's 88-esx-migration, in vCenter guest-OS mode: vCenter is the
# tour's vSphere simulator on the ic1 router's address, named "vc" in both servers' own
# /etc/hosts; server1 is paired with the ESX host esx1, server2 with esx2 (esxserverip), and
# the VM's files lie in the datastore ds1. DEMO_VC_PACKED is the vCenter password, packed.
vc_address=198.18.1.254
esx1_address=198.18.1.201
esx2_address=198.18.1.202
demo_esx_defs() {
    t="<act><timeout>120</timeout></act><deact><timeout>60</timeout></deact>"
    sides="<server name=\"$first\"><parameters><guestos><esxserverip>$esx1_address</esxserverip></guestos></parameters></server><server name=\"$second\"><parameters><guestos><esxserverip>$esx2_address</esxserverip></guestos></parameters></server>"
    printf '%s' "<vm name=\"vm1\">$t$sides<parameters><vmtype>0</vmtype><reqtimeout>10</reqtimeout><starttimeout>0</starttimeout><stoptimeout>20</stoptimeout><migratetimeout>30</migratetimeout><waitregistertime>30</waitregistertime><vmname>vm1</vmname><guestos><use>1</use><datastore>ds1</datastore></guestos><vcenter><use>1</use><host>vc</host><username>root</username><password>$DEMO_VC_PACKED</password></vcenter></parameters></vm>"
}

# The password of the postgres role of the tour's PostgreSQL servers, which psqlw1 logs in as.
pg_password=demo-pg-pw

# demo_conf [forcestop|mirror|web|psql|vip|vm|esx]: mox.conf of both servers. With "forcestop", a lost
# server1 is reset through its BMC (the tour's simulator on the management network) before
# its groups start elsewhere; with "mirror", g1 holds md1 as well; with "web", an httpw
# monitor of g1 asks each server's own web server on 127.0.0.1:8080 for /index.html and
# fails g1 over when it gets no good answer; with "psql", a resident psqlw monitor of g1
# checks each server's own PostgreSQL on 127.0.0.1:5433 (a table created, written, read and
# dropped) and fails g1 over at the third failed check in a row; with "vip", g1 holds the
# virtual address vip1, whose route announcer vipw1 runs where vip1 is active; with "vm",
# g1 holds the KVM resource vm1 as well; with "esx", g1 holds the ESX resource vm1 and each
# server's VM monitor vmw1 reads the VM's state on its own ESX host (10 on it and running,
# 11 not), without any recovery.
demo_conf() {
    fs="" dev2="" ipmi="" resources=$DEMO_RESOURCES types=$DEMO_RESOURCE_TYPES start=1 mdw=""
    rscdefs=""
    if [ "${1:-}" = web ]; then
        mdw='<types name="httpw"/><httpw name="httpw1"><polling><timing>0</timing><interval>2</interval><timeout>5</timeout><reconfirmation>0</reconfirmation></polling><relation><type>grp</type><name>g1</name></relation><emergency><action>1</action><threshold><script>0</script><restart>0</restart><fo>1</fo></threshold></emergency><target></target><parameters><port>8080</port><servername>127.0.0.1</servername><requesturi>/index.html</requesturi></parameters></httpw>'
    fi
    if [ "${1:-}" = psql ]; then
        mdw="<types name=\"psqlw\"/><psqlw name=\"psqlw1\"><polling><timing>0</timing><interval>2</interval><timeout>5</timeout><reconfirmation>2</reconfirmation></polling><relation><type>grp</type><name>g1</name></relation><emergency><action>1</action><threshold><script>0</script><restart>0</restart><fo>1</fo></threshold></emergency><target></target><way><start>1</start></way><parameters><ipaddress>127.0.0.1</ipaddress><port>5433</port><database>postgres</database><table>montbl</table><username>postgres</username><password>$pg_password</password><docreatedrop>1</docreatedrop><beforeselectwait>0</beforeselectwait></parameters></psqlw>"
    fi
    if [ "${1:-}" = mirror ]; then
        # Started by hand, once md1 is constructed.
        resources="fip@fip1 disk@disk1 md@md1 exec@script1" types="fip disk md exec" start=0
        # md1's monitor on both servers (the rest of its settings from the mdw policy): the
        # server whose side is sound and active recovers the other side.
        mdw='<types name="mdw"/><mdw name="mdw1"><parameters><object>md1</object></parameters></mdw>'
    fi
    if [ "${1:-}" = vip ]; then
        resources="fip@fip1 vip@vip1 disk@disk1 exec@script1" types="fip vip disk exec"
        rscdefs=$(demo_vip_defs)
        # A short time-out: the resource monitor's first look at a started monitor waits
        # that long, and the route cannot move before it.
        mdw='<types name="vipw"/><vipw name="vipw1"><polling><timing>1</timing><interval>3</interval><timeout>5</timeout><reconfirmation>1</reconfirmation></polling><relation><type>cls</type><name></name></relation><emergency><action>1</action><threshold><script>0</script><restart>0</restart><fo>0</fo></threshold></emergency><target>vip1</target><parameters><object>vip1</object></parameters></vipw>'
    fi
    if [ "${1:-}" = vm ]; then
        resources="fip@fip1 disk@disk1 exec@script1 vm@vm1" types="fip disk exec vm"
        rscdefs=$(demo_vm_defs)
    fi
    if [ "${1:-}" = esx ]; then
        resources="$DEMO_RESOURCES vm@vm1" types="$DEMO_RESOURCE_TYPES vm"
        rscdefs=$(demo_esx_defs)
        mdw='<types name="vmw"/><vmw name="vmw1"><polling><timing>0</timing><interval>2</interval><timeout>20</timeout><reconfirmation>0</reconfirmation></polling><relation><type>cls</type><name></name></relation><emergency><action>1</action><threshold><script>0</script><restart>0</restart><fo>0</fo></threshold></emergency><target></target><parameters><object>vm1</object></parameters></vmw>'
    fi
    if [ "${1:-}" = forcestop ]; then
        fs="<forcestop><use>1</use><trigger>1</trigger><action>reset</action><timeout>3</timeout><retrynum>1</retrynum><commandlist>ipmitool</commandlist><command>ipmitool</command><bmc name=\"b0\"><device>20600</device></bmc></forcestop><cialert><commandlist>ipmitool</commandlist><command>ipmitool</command></cialert>"
        dev2="<device id=\"20600\"><type>bmc</type><info>$DEMO_BMC</info><user>admin</user><password>$DEMO_BMC_PACKED</password></device>"
        # ipmi_sim speaks IPMI 1.5 over the LAN only: the "lan" interface.
        ipmi="<ipmi><forcestop><ipmitool><path>/usr/bin/ipmitool</path><option><ifname>lan</ifname></option></ipmitool></forcestop><cialert><ipmitool><path>/usr/bin/ipmitool</path></ipmitool></cialert></ipmi>"
    fi
    res="" tys=""
    for r in $resources; do res="$res<resource name=\"$r\"/>"; done
    for t in $types; do tys="$tys<types name=\"$t\"/>"; done
    cat <<CONF
<?xml version="1.0"?>
<root>
<cluster><name>demo</name><bootwait>0</bootwait>
<heartbeat><timeout>$hbto</timeout><interval>1000</interval><khbport><recv>29006</recv></khbport><keyfile>$inst/etc/hb.key</keyfile></heartbeat>
<api><port>29001</port><timeout>600</timeout></api><trns><port>29002</port></trns>
<haltp>0</haltp>$fs$DEMO_TRAP<event><method>0</method><port>29008</port></event></cluster>
<haltp><term>0</term><usehb>0</usehb><timeout>90</timeout></haltp>
<all><env><path>$stub_path</path></env></all>
<mdagent><port>29004</port><autorecovery>1</autorecovery></mdagent><mddriver><port>29005</port><reqlimit><value>0</value></reqlimit></mddriver>
<server name="$first"><priority>0</priority><device id="0"><type>lan</type><info>198.18.1.1/24</info></device><device id="1"><type>lan</type><info>198.18.2.1/24</info></device>$dev2</server>
<server name="$second"><priority>1</priority><device id="0"><type>lan</type><info>198.18.1.2/24</info></device><device id="1"><type>lan</type><info>198.18.2.2/24</info></device></server>
<heartbeat><types name="lanhb"/><lanhb name="lanhb1"><priority>0</priority><device>0</device></lanhb><lanhb name="lanhb2"><priority>1</priority><device>1</device></lanhb></heartbeat>
<networkpartition><types name="pingnp"/><pingnp name="pingnp1"><priority>0</priority><device>1</device><interval>1</interval><timeout>1</timeout><count>2</count><grp name="0"><list name="0"><ip>198.18.2.254</ip></list></grp></pingnp></networkpartition>
<group name="g1"><type>failover</type><start>$start</start><failover>1</failover><exclusive>0</exclusive><failback>0</failback>$res<policy name="$first"><order>0</order></policy><policy name="$second"><order>1</order></policy></group>
<resource>$tys$(demo_resource_defs)$rscdefs</resource>
<monitor><types name="demofile"/><demofile name="demomon"><polling><timing>0</timing><interval>2</interval><timeout>10</timeout><reconfirmation>1</reconfirmation></polling><relation><type>cls</type><name></name></relation><emergency><action>1</action><threshold><script>1</script><restart>0</restart><fo>0</fo></threshold><preaction><path>recover.sh</path></preaction></emergency><target></target></demofile><types name="diskw"/><diskw name="diskw1"><polling><timing>0</timing><interval>10</interval><timeout>30</timeout><reconfirmation>1</reconfirmation></polling><relation><type>cls</type><name></name></relation><emergency><action>1</action><threshold><script>0</script><restart>0</restart><fo>0</fo></threshold></emergency><parameters><method>READ</method><object>$inst/dev/disk1</object><size>65536</size></parameters><target></target></diskw><types name="userw"/><userw name="userw1"><polling><timing>0</timing><interval>3</interval><timeout>90</timeout><reconfirmation>0</reconfirmation></polling><relation><type>cls</type><name></name></relation><emergency><action>1</action><threshold><script>0</script><restart>0</restart><fo>0</fo></threshold></emergency><parameters><method>none</method></parameters></userw><types name="sraw"/><sraw name="sraw1"><polling><timing>0</timing><interval>10</interval><timeout>30</timeout><reconfirmation>0</reconfirmation></polling><relation><type>cls</type><name></name></relation><emergency><action>1</action><threshold><script>0</script><restart>0</restart><fo>0</fo></threshold></emergency><target></target></sraw>$mdw</monitor>
$ipmi</root>
CONF
}

# demo_write_files SERVER [forcestop|mirror|web|psql|vip|vm|esx]: the configuration, the cluster key,
# the script resource's type and script, and the demo monitor's type, program and recovery
# script, and the system-resource agent's empty service file.
demo_write_files() {
    demo_conf "${2:-}" | on "$1" sh -c 'cat > "$0/etc/mox.conf"' "$inst"
    printf '%s\n' "$hb_key" | on "$1" sh -c 'umask 077 && cat > "$0/etc/hb.key"' "$inst"
    on "$1" sh -c '
        set -eu
        tree=$0
        mkdir -p "$tree/tmp" "$tree/etc/policy/monitor" "$tree/scripts/monitor.s/demomon"
        # The script resource type: its program is called "--active -r NAME -g GROUP" to
        # start the resource and "--deactive -r NAME -g GROUP" to stop it; here it notes
        # each call with the time.
        printf "%s\n" "<root><exec><type>exec</type><path>bin/demo-script.sh</path></exec><resource><exec><dependtype>disk</dependtype></exec></resource></root>" \
            > "$tree/etc/policy/exec.pol"
        printf "#!/bin/sh\necho \"\$(date +%%s%%3N) \$(hostname) \$1 \$3\" >> \"\$MOX_PATH/work/demo-script.log\"\n" \
            > "$tree/bin/demo-script.sh"
        # The demo monitor type: normal while work/demo.flag exists.
        printf "%s\n" "<root><demofile><path>bin/demofile.sh</path><cpbin></cpbin></demofile><monitor><demofile><way><stop>0</stop></way></demofile></monitor></root>" \
            > "$tree/etc/policy/monitor/demofile.pol"
        printf "#!/bin/sh\n[ -e \"\${0%%/bin/demofile.sh}/work/demo.flag\" ]\n" > "$tree/bin/demofile.sh"
        printf "#!/bin/sh\necho \"recovery script of \$MOX_MONITORNAME ran (\$MOX_ACTION, count \$MOX_RECOVERYCOUNT)\" >> \"\$MOX_PATH/work/demo.recovery\"\n" \
            > "$tree/scripts/monitor.s/demomon/recover.sh"
        chmod 755 "$tree/bin/demo-script.sh" "$tree/bin/demofile.sh" "$tree/scripts/monitor.s/demomon/recover.sh"
        # The system-resource agent with no services: it keeps its heartbeat file only.
        mkdir -p "$tree/ha/sra/local/conf"
        echo "# no services" > "$tree/ha/sra/local/conf/vudod_event.conf"
        touch "$tree/work/demo.flag"' "$inst"
}

# start_server SERVER: what a server's boot starts: the event daemon and the transaction
# server under their keepers, the mirror agent under its keeper when a group holds a
# mirror disk (the cluster command's md service), then the process manager with the node
# manager, the control daemon and the resource monitor. The control daemon hands its PATH
# to the resource agents: the driver stand-ins come first.
start_server() {
    on "$1" env PATH="$stub_path" sh -c '
        set -e
        rm -f "$0/tmp/sockevent"   # left behind by a killed event daemon
        "$0/bin/moxmonp" --event -a 2 -r 0 -w 30
        "$0/bin/moxmonp" --trnsv -a 2 -r 0 -w 30
        if grep -q "<resource name=\"md@" "$0/etc/mox.conf"; then
            "$0/bin/moxcl" -s --md --local >/dev/null
        fi
        "$0/bin/moxpm"' "$inst"
}

# bring_back SERVER: boots a killed server, starts it and waits until it has joined the
# cluster (its control daemon knows where g1 runs).
bring_back() {
    cluster boot "$1" >/dev/null
    start_server "$1"
    until_ok 120 "$1 joining the cluster" g1_is_on "$1" "$(g1_on "$(other "$1")")"
}
other() { if [ "$1" = "$first" ]; then echo "$second"; else echo "$first"; fi; }

# The server on which g1 runs, as moxgrp on SERVER prints it.
g1_on() { on "$1" "$inst/bin/moxgrp" -n g1 2>/dev/null; }
g1_is_on() { [ "$(g1_on "$1")" = "$2" ]; }
# g1 placed on SERVER and its script (started once the address is up) has run there.
g1_up_on() {
    g1_is_on "$1" "$1" && on "$1" grep -q " $1 --active script1" "$inst/work/demo-script.log"
}

# The mirror steps (97-99).
# probe SERVER CALL ARGS...: a call of the mirror library on SERVER (mdadmn-probe).
probe() {
    ps=$1
    shift
    on "$ps" env PATH="$stub_path" LD_LIBRARY_PATH="$inst/lib" MDADMN_MODULE=2 "$MOX_DEMO_BIN/mdadmn-probe" "$@"
}
# status_words SERVER: md1's status and colour words as SERVER's mirror library judges them.
status_words() {
    probe "$1" DmMirrorStatus md1 | awk -F= -v s="$1" '
        function colour(c) {
            return c == 1 ? "GREEN" : c == 2 ? "YELLOW" : c == 4 ? "RED" : c == 8 ? "BLACK" :
                   c == 16 ? "GRAY" : c == 32 ? "BLUE" : c == 64 ? "ORANGE" : "colour " c
        }
        function state(w,   t, i, n) {
            split("normal recovering down unconstructed unknown dirty abnormal both-active", n, " ")
            t = ""
            for (i = 1; i <= 8; i++) if (int(w / 2 ^ (i - 1)) % 2) t = t " " n[i]
            return substr(t, 2)
        }
        { v[$1] = $2 }
        END {
            w = v["mirrorstatus"]
            printf "    on %s: status word 0x%04x: %s %s (%s), %s %s (%s)\n", s, w,
                v["local.server"], colour(v["local.color"]), state(w % 256),
                v["remote.server"], colour(v["remote.color"]), state(int(w / 256))
        }'
}
# md_ask PAGE: a page of the web manager on md_web (server1 unless set) over ic1, asked
# by root on that server: without an administrator password the web manager takes a
# change only from its own server's root, another server's address being every one of
# that server's users'.
md_ask() {
    w=${md_web:-$first} ip=198.18.1.1
    [ "$w" = "$first" ] || ip=198.18.1.2
    on "$w" curl -sS -m 60 -H "X-Requested-With: XMLHttpRequest" "http://$ip:29003/$1"
}
# md1's colour cells of GetMirrorDiskList.js (server1's, server2's; 1 GREEN, 4 RED).
md_colours() { md_ask GetMirrorDiskList.js | sed -n 's/^MirrorDiskInfos\[0\]="md1",\([^,]*,\)\{5\}\([0-9]*\),[0-9]*,\([0-9]*\),.*/\2 \3/p'; }
md_colours_are() { [ "$(md_colours)" = "$1" ]; }

# Milliseconds since the epoch of a daemon log line ("I 26/12/17 11:19:38.056[...", the
# year optional): local time, as date counts it.
log_ms() {
    sed -n 's/^[A-Z] \([0-9][0-9]\/\)\{0,1\}\([0-9][0-9]\)\/\([0-9][0-9]\) \([0-9:.]*\)\[.*/\2 \3 \4/p' |
        head -n 1 | { read -r mo dd hms && date -d "$(date +%Y)-$mo-$dd $hms" +%s%3N; }
}

# seconds FROM_MS TO_MS: the span in seconds with one decimal.
seconds() { d=$((($2 - $1 + 50) / 100)); echo "$((d / 10)).$((d % 10))"; }

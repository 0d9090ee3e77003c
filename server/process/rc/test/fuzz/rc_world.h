// The control daemon's world for its request targets, built once per fuzzing process
// inside the sandbox: policies, a configuration of two servers and two groups, the
// segments and semaphores as the node manager and moxrc would have made them, this server
// online and the other offline. Group orders reach the daemon's group manager with names
// the fuzzer may hit; no resource of the configuration has anything to run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "gmint.h"
#include "moxipc.h"
#include "moxxml.h"
#include "rc.h"
#include "shmnm.h"
#include "shmrm.h"

namespace fuzz {

inline std::string rc_exec(const std::string& name) {
    return "<exec name=\"" + name +
           "\"><act><retry>0</retry><fo>1</fo><action>1</action></act>"
           "<deact><retry>0</retry><action>1</action></deact></exec>";
}

inline void rc_world_or_die() {
    const std::string inst = "/opt/vek/kestravion";
    const char* group =
        "<type>failover</type><start>1</start><failover>1</failover>"
        "<exclusive>0</exclusive><failback>0</failback>";
    install_file("etc/policy/all.pol",
                 "<root><all><path>" + inst +
                     "</path><num><group>8</group><resource>16</resource><monitor>4</monitor>"
                     "<server>4</server><hbr>2</hbr><npr>2</npr></num></all></root>\n");
    install_file("etc/policy/log.pol", "<root><log/></root>\n");
    install_file("etc/policy/cluster.pol", "<root><cluster/></root>\n");
    install_file("etc/policy/exec.pol", "<root><exec><type>exec</type></exec></root>\n");
    install_file("etc/mox.conf",
                 std::string("<root><cluster><name>c1</name></cluster><all><version>4.1</version>"
                             "<edition>X</edition><product>P</product><path>") +
                     inst +
                     "</path></all>"
                     "<server name=\"s0\"><priority>0</priority></server>"
                     "<server name=\"s1\"><priority>1</priority></server>"
                     "<group name=\"g1\">" +
                     group +
                     "<resource name=\"exec@r1\"/><resource name=\"exec@r2\"/></group>"
                     "<group name=\"g2\">" +
                     group +
                     "<resource name=\"exec@r3\"/></group><resource><types name=\"exec\"/>" +
                     rc_exec("r1") + rc_exec("r2") + rc_exec("r3") + "</resource></root>\n");
    std::filesystem::create_directories(inst + "/work");
    std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s0");
    bool ok = xmllib_init("rc") == 0 && xmllib_load_policy("all") == 0 &&
              xmllib_load_policy("exec") == 0 && xmllib_load_config() == 0;
    // Another target run earlier in the same sandbox leaves its segments behind.
    if (shmrm_attach() == 0) shmrm_delete();
    if (shmnm_attach() == 0) shmnm_delete();
    if (shmcm_attach() == 0) shmcm_delete();
    if (sem_attach() == 0) sem_delete();
    ok = ok && sem_create() == 0 && sem_attach() == 0 && shmcm_create() == 0 &&
         shmcm_attach() == 0 && shmnm_create() == 0 && shmnm_attach() == 0 &&
         shmnm_addnode("s0", 0) == 0 && shmnm_addnode("s1", 1) == 0 &&
         shmnm_setnodestat("s0", 1) == 0 && shmnm_setnodestat("s1", 2) == 0 &&
         shmrm_create() == 0 && shmrm_attach() == 0 && rc_gmint_grpinitshm() == 0 &&
         rc_alloc_srvmap(&rc_srv_map) == 0;
    if (!ok) {
        std::fprintf(stderr, "fuzz: the control daemon's world could not be built\n");
        std::abort();
    }
}

}  // namespace fuzz

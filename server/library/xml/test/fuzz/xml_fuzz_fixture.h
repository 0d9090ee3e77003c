// The install tree both configuration-library targets start from: the base policies, a
// configuration with servers, devices and attributes, and the policy "rc" loaded on top.
#pragma once

#include <string>

#include "fuzz_support.h"
#include "moxxml.h"
#include "xml_store.h"

namespace fuzz {

// Builds a small install on disk and brings the library up on it. The order in xml_fixture
// matters: the retry wait is replaced before anything is parsed, and the files are written before
// xmllib_init, which fails without the log, all and cluster policies.
inline unsigned no_wait(unsigned) {
    return 0;
}

inline void xml_fixture() {
    xmlstore::parse_retry_wait = no_wait;
    const std::string inst = MOXXML_DEFAULT_INSTPATH;
    install_file("etc/policy/all.pol", "<root><all><charset>ASCII</charset><path>" + inst +
                                           "</path><num><server>32</server></num></all></root>\n");
    install_file("etc/policy/log.pol",
                 "<root><log><log><level>4</level><size>1000000</size></log></log></root>\n");
    // With init at 0, xmllib_init leaves the library trace closed.
    install_file("etc/policy/cluster.pol",
                 "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n");
    install_file("etc/policy/rc.pol",
                 "<root><rc><port>1</port><name>policy</name></rc>"
                 "<server name=\"template\"><device id=\"9\"><info>policy-dev</info></device>"
                 "</server></root>\n");
    install_file("etc/mox.conf",
                 "<root><cluster><name>c1</name><api><port>29001</port></api></cluster>"
                 "<server name=\"s1\"><priority>0</priority><device id=\"0\"><type>lan</type>"
                 "<info>198.18.0.1</info></device><device id=\"1\"><info>198.18.1.1</info></device>"
                 "</server><server name=\"s2\"><priority>1</priority><parameters><x>2</x>"
                 "</parameters></server><group name=\"g1\"><resource name=\"fip@f1\"/></group>"
                 "</root>\n");
    xmllib_init("rc");
    // xmllib_init unloads the configuration it read and does not load a policy for its type
    // argument, so both are loaded explicitly.
    xmllib_load_config();
    xmllib_load_policy("rc");
}

}  // namespace fuzz

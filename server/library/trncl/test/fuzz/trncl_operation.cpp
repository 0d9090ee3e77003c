// Replies the transaction client library reads inside its operations: the archive size of
// a collection (size and archive name) and the output of a plug-in run, both forms. The
// operation runs on a connection whose socket is one end of a socket pair: its request
// goes to the other end, and the reply it reads is the input after the first byte (which
// picks the operation).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "moxxml.h"
#include "trncl_int.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::stay_on_one_cpu();
    const std::string inst = MOXXML_DEFAULT_INSTPATH;
    fuzz::install_file("etc/policy/all.pol",
                       "<root><all><charset>ASCII</charset><path>" + inst +
                           "</path><edition>X</edition><version>4.0.0</version></all>"
                           "</root>\n");
    fuzz::install_file("etc/policy/log.pol",
                       "<root><log><log><level>4</level><size>1000000</size></log></log></root>\n");
    fuzz::install_file("etc/policy/cluster.pol",
                       "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n");
    fuzz::install_file("etc/policy/trnsv.pol",
                       "<root><trnsv><transfile><scr1><id>log</id><arname>log.tar</arname><timeout>"
                       "<comm>1</comm></timeout></scr1></transfile></trnsv></root>\n");
    fuzz::install_file("etc/policy/trncl.pol",
                       "<root><trncl><type>trncl</type><version>1.0.0</version>"
                       "<log><level>4</level><size>1000000</size></log>"
                       "<packet><recv>4096</recv><send>4096</send><max>500076</max></packet>"
                       "<communication><connect><retry>0</retry><timeout>1</timeout></connect>"
                       "<response><retry>0</retry><timeout>1</timeout></response></communication>"
                       "<usedns>0</usedns></trncl></root>\n");
    fuzz::install_file("etc/mox.conf",
                       "<root><cluster><trns><port>29002</port></trns></cluster></root>\n");
    std::filesystem::create_directories("/tmp/fuzz-trncl");
    // Without the library's settings every operation would stop at its first check.
    if (int rc = trncl_initialize(); rc != 0) {
        std::fprintf(stderr, "trncl_initialize() failed (%d)\n", rc);
        std::exit(1);
    }
    // The configuration library stays up, with the server's policy, as in a daemon that
    // uses this library: else each operation would start it, parse every file and stop it.
    if (xmllib_init("trncl") != 0 || xmllib_load_policy("trnsv") != 0) {
        std::fprintf(stderr, "fuzz: the configuration library could not be started\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    fuzz::SocketFeed feed(in);
    if (!feed.ok()) return 0;
    auto* cn = static_cast<PTRNCL_CONNECTION_INFO>(std::calloc(1, sizeof(TRNCL_CONNECTION_INFO)));
    std::strcpy(cn->cnhost, "fuzz");
    // The operation closes its socket after a failed exchange: it gets its own descriptor.
    cn->sock = dup(feed.sock());
    unsigned char input[4] = {1, 2, 3, 4};
    switch (pick % 3) {
        case 0: {
            TRNCL_ARSIZE_INFO& a = cn->datainfo.arsize;
            a.logcflg = TRANS_FLAG_OFF;
            std::strcpy(a.dpath, "/tmp/fuzz-trncl/log.tar.gz");
            std::strcpy(a.req.scrid, "log");
            trncl_getcollectsize_sync(cn);
            break;
        }
        case 1: {
            TRNCL_GET_PARAM_INFO& g = cn->datainfo.getparam;
            std::strcpy(g.id, "moxgetsvcstat");
            g.in_size = sizeof input;
            g.in_data = input;
            trncl_getparam(cn);
            std::free(g.out_data);
            break;
        }
        default: {
            TRNCL_EXEC_PARAM_INFO& e = cn->datainfo.execparam;
            std::strcpy(e.id, "moxexecclear");
            e.in_size = sizeof input;
            e.in_data = input;
            trncl_execparam(cn);
            std::free(e.out_data);
            break;
        }
    }
    if (cn->sock >= 0) close(cn->sock);
    trncl_exchange_free(cn);
    std::free(cn);
    return 0;
}

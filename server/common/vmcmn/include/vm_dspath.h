// The datastore form of a VM configuration file's local path: "/vmfs/volumes/<volume>/<rest>"
// becomes "[<datastore>] <rest>", where a volume that is a symbolic link already is the
// datastore's name and a file-system id is named by the first link that points to it.
#pragma once

#include <string>

namespace vmcmn {

using DsTraceFn = void (*)(int level, const char* text);

// 0 with the datastore path in `out`, or -1 (traced). `root` is the volume directory
// ("/vmfs/volumes"); `monitor_texts` picks the monitor's wording of the missing directory.
int datastore_path(const std::string& root, const std::string& local, std::string& out,
                   DsTraceFn trace, bool monitor_texts = false);

}  // namespace vmcmn

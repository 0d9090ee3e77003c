// One request's view of the configuration. A daemon answering requests on several threads
// reloads mox.conf at the head of each; a reply built of many reads would otherwise mix
// the file before and after another thread's reload. While a thread holds the
// configuration, its reads come from the tree that was current when it took the hold; its
// own reload moves the hold to the tree that reload put in force.
//
//     moxxml::ConfigHold hold;      // the request's reads from here on see one tree
//     xmllib_reload_config();       // ... the one this reload leaves current
//
// Other threads and the library's loads and reloads are not held up by a hold.
#pragma once

#include "mox_export.h"

// The calling thread's hold on the current configuration, replacing an earlier one; and
// its end. Nothing is held while no configuration is loaded. (C names: the library
// exports no others.)
MOX_API void moxxml_hold_config(void);
MOX_API void moxxml_release_config(void);

namespace moxxml {

class ConfigHold {
  public:
    ConfigHold() { moxxml_hold_config(); }
    ~ConfigHold() { moxxml_release_config(); }
    ConfigHold(const ConfigHold&) = delete;
    ConfigHold& operator=(const ConfigHold&) = delete;
};

}  // namespace moxxml

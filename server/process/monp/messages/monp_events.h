// The events moxmonp writes and the kinds of the arguments it passes with each (letters as
// in moxlog_event.h). A unit test walks monp.msg.* against this table.
#pragma once

#include "moxlog_event.h"

inline constexpr moxlog::EventKinds monp_event_kinds[] = {
    {1, "si"}, {2, "si"}, {3, "si"},  // monp_event_str_int: type, status
    {4, "s"},  {6, "s"},  {8, "s"},   // monp_event: type
    {5, "i"},  {7, "i"},  {9, "i"},   // monp_event_int: status
};

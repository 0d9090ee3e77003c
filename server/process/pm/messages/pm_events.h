// The events moxpm writes and the kinds of the arguments it passes with each (letters as
// in moxlog_event.h). A unit test walks pm.msg.* against this table, so a catalogue
// edit that asks for other arguments is caught before it ships.
#pragma once

#include "moxlog_event.h"

inline constexpr moxlog::EventKinds pm_event_kinds[] = {
    {1, ""},   {2, ""},   {3, ""},   {10, ""},  {11, ""},   {12, ""},   {13, ""},
    {14, ""},  {15, ""},  {20, "s"}, {21, ""},  {22, "si"}, {23, ""},   {24, ""},
    {25, ""},  {26, ""},  {27, ""},  {30, "s"}, {31, "s"},  {32, "s"},  {34, "s"},
    {35, "s"}, {36, "s"}, {37, "s"}, {38, "s"}, {39, "s"},  {40, "s"},  {41, "s"},
    {42, "s"}, {43, "s"}, {66, "s"}, {67, "s"}, {68, "s"},  {69, "s"},  {70, "s"},
    {71, "s"}, {72, "s"}, {73, "s"}, {100, ""}, {101, ""},  {102, ""},  {103, ""},
    {104, ""}, {105, ""}, {106, ""}, {107, ""}, {120, ""},  {121, "s"}, {122, ""},
};

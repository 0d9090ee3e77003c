# Writes a header of named event constants from a message catalogue. An entry is named
# by a comment line "; name=<identifier>" before its "ID=" line; unnamed entries get no
# constant. Each constant carries the entry's id and its MSG text, so that the arguments
# of every raise are checked against the text at compile time (moxlog_event.h).
#
#   cmake -DCATALOGUE=pm.msg.us -DSPACE=pm_ev -DOUT=pm_event_ids.h -P MoxEventIds.cmake

cmake_minimum_required(VERSION 3.25)

foreach(var CATALOGUE SPACE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "MoxEventIds.cmake: ${var} not given")
  endif()
endforeach()

# Split into lines by hand: a list element must not see the text's ";", "[" or "]".
file(READ ${CATALOGUE} content)
string(REPLACE "\r" "" content "${content}")
string(REPLACE ";" "<semicolon>" content "${content}")
string(REPLACE "[" "<open>" content "${content}")
string(REPLACE "]" "<close>" content "${content}")
string(REPLACE "\n" ";" lines "${content}")
set(pending "")
set(id "")
set(names "")
set(body "")

function(_emit)
  if(name STREQUAL "")
    return()
  endif()
  if(text STREQUAL "")
    message(FATAL_ERROR "${CATALOGUE}: event ${name} (ID ${id}) has no MSG text")
  endif()
  string(REPLACE "\\" "\\\\" quoted "${text}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(APPEND body "inline constexpr moxlog::Event<${id}, \"${quoted}\"> ${name}{};\n")
  set(body "${body}" PARENT_SCOPE)
endfunction()

set(name "")
set(text "")
foreach(raw IN LISTS lines)
  string(REPLACE "<semicolon>" ";" line "${raw}")
  string(REPLACE "<open>" "[" line "${line}")
  string(REPLACE "<close>" "]" line "${line}")
  string(STRIP "${line}" line)
  if(line MATCHES "^;[ \t]*name[ \t]*=(.*)$")
    if(NOT pending STREQUAL "")
      message(FATAL_ERROR "${CATALOGUE}: name ${pending} is not followed by an ID line")
    endif()
    string(STRIP "${CMAKE_MATCH_1}" pending)
    if(NOT pending MATCHES "^[a-z][a-z0-9_]*$")
      message(FATAL_ERROR "${CATALOGUE}: \"${pending}\" is not an event name")
    endif()
    if(pending IN_LIST names)
      message(FATAL_ERROR "${CATALOGUE}: event name ${pending} given twice")
    endif()
    list(APPEND names ${pending})
  elseif(line MATCHES "^ID[^=]*=[ \t]*([0-9]+)")
    _emit()
    set(id ${CMAKE_MATCH_1})
    set(name "${pending}")
    set(pending "")
    set(text "")
  elseif(NOT pending STREQUAL "" AND NOT line STREQUAL "" AND NOT line MATCHES "^[;#]")
    message(FATAL_ERROR "${CATALOGUE}: name ${pending} is not followed by an ID line")
  elseif(line MATCHES "^[Mm][Ss][Gg][^=]*=(.*)$")
    string(STRIP "${CMAKE_MATCH_1}" text)
  endif()
endforeach()
_emit()
if(NOT pending STREQUAL "")
  message(FATAL_ERROR "${CATALOGUE}: name ${pending} is not followed by an ID line")
endif()

get_filename_component(source ${CATALOGUE} NAME)
set(header "// Generated from ${source}; edit the catalogue, not this file.
#pragma once

#include \"moxlog_event.h\"

namespace ${SPACE} {
${body}}  // namespace ${SPACE}
")
# Rewritten only when it changes, so that a catalogue edit elsewhere rebuilds nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL header)
    return()
  endif()
endif()
file(WRITE ${OUT} "${header}")

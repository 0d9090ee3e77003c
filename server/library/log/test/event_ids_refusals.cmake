# Catalogues whose names the event-constant generator must refuse, each with the reason
# it gives; a refused catalogue writes no header.
#   cmake -DGENERATOR=cmake/MoxEventIds.cmake -DWORK=<dir> -P event_ids_refusals.cmake
cmake_minimum_required(VERSION 3.25)

# "@" stands for the catalogue's comment mark, which a CMake list would split at.
set(cases
  "bad name|@ name=Started\nID=1\nMSG=x\n|is not an event name"
  "name twice|@ name=a\nID=1\nMSG=x\n@ name=a\nID=2\nMSG=y\n|given twice"
  "name without its ID|@ name=a\nMSG=x\nID=1\n|not followed by an ID line"
  "two names for one entry|@ name=a\n@ name=b\nID=1\nMSG=x\n|not followed by an ID line"
  "name at the end|ID=1\nMSG=x\n@ name=a\n|not followed by an ID line"
  "no text|@ name=a\nID=1\nSEND=syslog\n|has no MSG text")

file(MAKE_DIRECTORY ${WORK})
set(failed 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 title)
  list(GET parts 1 body)
  list(GET parts 2 reason)
  string(REPLACE "\\n" "\n" body "${body}")
  string(REPLACE "@" ";" body "${body}")
  file(WRITE ${WORK}/refused.msg.us "${body}")
  file(REMOVE ${WORK}/refused_event_ids.h)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DCATALOGUE=${WORK}/refused.msg.us -DSPACE=refused
            -DOUT=${WORK}/refused_event_ids.h -P ${GENERATOR}
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(rc EQUAL 0 OR NOT err MATCHES "${reason}" OR EXISTS ${WORK}/refused_event_ids.h)
    message(SEND_ERROR "${title}: not refused with \"${reason}\" (rc ${rc}): ${err}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the generator accepted a catalogue it must refuse")
endif()

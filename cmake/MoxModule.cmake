# One call per deliverable: exact file names, sonames, symbolic binding, hidden
# visibility (C names only in a library's or plug-in's dynamic table), run paths inside
# the install tree, and the install rule.
#
#   mox_library(moxxml SOURCES ... [LINKS ...] [PRIVATE_LINKS ...])
#       -> libmoxxml.so.1.0, soname libmoxxml.so.1, public headers in ./include
#   mox_plugin(moxpingnp SOURCES ... [LINKS ...] [OUTPUT name] [DESTINATION lib])
#       -> a dlopen()ed module without soname versioning
#   mox_program(moxpm SOURCES ... [LINKS ...] [DESTINATION bin] [LINKED_IN [STATIC]])
#       -> LINKED_IN: a short-lived command with the project's libraries (and, outside the
#          sanitized builds, the C++ runtime) linked into the program: it maps and
#          relocates no shared object of ours at start
#       -> STATIC: and, outside the sanitized and fuzzing builds, the C library too
#          (position-independent): no loader runs at all; it parses a settings file
#          without a kept tree through lib/moxxmlparse (in the sanitized build too)
#   mox_daemon(moxnm SOURCES ... [LINKS ...] [DESTINATION bin])
#       -> a cluster daemon: a program on the daemon base of moxcs (cs_daemon.h,
#          cs_signals.h, cs_worker.h)
#   mox_static_library(moxcs SOURCES ... [LINKS ...] [PRIVATE_LINKS ...] [INCLUDES ...])
#       -> a position-independent archive linked into programs and libraries; public
#          headers in ./include unless INCLUDES names others, ./src private
#   mox_test_tool(trnsv-fake SOURCES ... [LINKS ...] [NO_SANITIZE] [LINKED_IN [STATIC]])
#       -> a program that tests start (stand-ins, probes), in test-bin, not installed
#   mox_bench(apicl_bench SOURCES ... [LINKS ...] [OUTPUT_DIR bench] [TESTED])
#       -> a benchmark program, in bin (or the named directory) of the build tree
#   mox_unit_test(name SOURCES ... [LINKS ...] [NO_SANDBOX])
#       -> a GoogleTest binary run by CTest (label "unit") inside private namespaces
#   mox_cluster_test(name FILE test_x.py [TIMEOUT s] [TIME_BOUND|SPLIT_TIMED] [LONG])
#       -> a pytest file run against the staged install tree (label "cluster", or "long")
#   mox_no_unity(src/x.cpp ...)
#       -> files compiled on their own, outside the unity batches of their target
#   mox_sources(var [DIRS src ...] [EXCLUDE regex ...])
#       -> the .cpp files of the module's src/ (or the named directories), found at
#          configure time, less those matching an EXCLUDE pattern
#
# Sources: a module whose src/ builds one target (plus its main) lists them with
# mox_sources, so a new file joins by being created; an explicit list is for a src/
# shared by several targets that each take a part of it.

set(MOX_PYTHON /usr/bin/python3 CACHE FILEPATH "python with pytest (Debian's python3-pytest)")
set(MOX_SANDBOX ${CMAKE_SOURCE_DIR}/tests/tools/mox-sandbox)
set(MOX_C_EXPORTS ${CMAKE_SOURCE_DIR}/cmake/c-exports.map)

function(mox_sources out)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS src)
  endif()
  set(found)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB part CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND found ${part})
  endforeach()
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER found EXCLUDE REGEX "${pattern}")
  endforeach()
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Unity builds (the presets' CMAKE_UNITY_BUILD) compile a target's sources in batches;
# a file whose file-local names (anonymous namespace, static) repeat a neighbour's is
# kept out of the batches by name.
function(mox_no_unity)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

function(_mox_common target)
  target_link_libraries(${target} PRIVATE mox_common_h Threads::Threads)
  target_compile_definitions(${target} PRIVATE _GNU_SOURCE)
  # A batch of one saves nothing, and its file would be compiled as an included one
  # (a test fixture in an anonymous namespace then fails -Wsubobject-linkage).
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count LESS_EQUAL 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
  # A file that logs its build time (__DATE__, __TIME__) never comes from the compiler
  # cache: compiled on its own, so that the rest of its batch can.
  foreach(src IN LISTS sources)
    get_filename_component(path ${src} ABSOLUTE)
    if(src MATCHES "\\.(c|cpp)$" AND EXISTS ${path})
      file(STRINGS ${path} stamped REGEX "__(DATE|TIME)__" LIMIT_COUNT 1)
      if(stamped)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        set_target_properties(${target} PROPERTIES MOX_STAMPED ON)
      endif()
    endif()
  endforeach()
endfunction()

# The compiler cache takes a compilation that uses a precompiled header only when told to
# trust that its macros (pch_defines) and its time stamps (time_macros: it cannot look for
# __DATE__ inside the header) match: a target that uses one gets a launcher saying so,
# and a target with a stamped source never uses one. -fpch-preprocess lets the cache's
# preprocessing name the precompiled header instead of failing on it.
function(_mox_pch_launcher target)
  if(MOX_CCACHE)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${CMAKE_SOURCE_DIR};CCACHE_NOHASHDIR=1;CCACHE_SLOPPINESS=pch_defines,time_macros;${MOX_CCACHE}")
  endif()
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endfunction()

# Test programs and stand-ins may be compiled at a lower optimisation than the product
# (the `ci` preset: -Og, where a sanitized test source compiles in about half the time it
# takes at -O1 and the warnings that need data flow still work; the libraries and
# programs under test stay as built).
set(MOX_TEST_OPTIMIZE "" CACHE STRING "optimisation flag for unit tests and test tools (empty: as the build type)")
function(_mox_test_optimize target)
  if(MOX_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE ${MOX_TEST_OPTIMIZE})
  endif()
endfunction()

function(mox_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${name}
    VERSION 1.0
    SOVERSION 1
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
    INSTALL_RPATH "$ORIGIN"
    BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  # Bound at load (-z now): every symbol is resolved at link time (--no-undefined), and
  # binding all at once measured no slower for a short command than binding on first call.
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined -Wl,-z,now
    -Wl,--version-script=${MOX_C_EXPORTS})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${MOX_C_EXPORTS})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  set_target_properties(${name} PROPERTIES MOX_LINKS "${ARG_LINKS};${ARG_PRIVATE_LINKS}")
  _mox_common(${name})
  install(TARGETS ${name} LIBRARY DESTINATION lib NAMELINK_SKIP)
endfunction()

function(mox_plugin name)
  cmake_parse_arguments(ARG "" "OUTPUT;DESTINATION" "SOURCES;LINKS" ${ARGN})
  if(NOT ARG_DESTINATION)
    set(ARG_DESTINATION lib)
  endif()
  add_library(${name} MODULE ${ARG_SOURCES})
  if(ARG_OUTPUT)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT} PREFIX "" SUFFIX "")
  endif()
  # lib/ as seen from where the module is installed (a plug-in below ha/ reaches it too).
  file(RELATIVE_PATH to_lib /mox/${ARG_DESTINATION} /mox/lib)
  if(to_lib STREQUAL "")
    set(to_lib ../lib)
  endif()
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
    INSTALL_RPATH "$ORIGIN/${to_lib};$ORIGIN"
    BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--version-script=${MOX_C_EXPORTS})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${MOX_C_EXPORTS})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  _mox_common(${name})
  install(TARGETS ${name} LIBRARY DESTINATION ${ARG_DESTINATION})
endfunction()

function(mox_program name)
  cmake_parse_arguments(ARG "LINKED_IN;STATIC" "DESTINATION" "SOURCES;LINKS" ${ARGN})
  if(NOT ARG_DESTINATION)
    set(ARG_DESTINATION bin)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # lib/ as seen from where the program is installed ("$ORIGIN/../lib" from bin).
  file(RELATIVE_PATH to_lib /mox/${ARG_DESTINATION} /mox/lib)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    INSTALL_RPATH "$ORIGIN/${to_lib}"
    BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  # As the libraries: bound at load, its relocations read-only from then on.
  target_link_options(${name} PRIVATE -Wl,-z,now)
  _mox_common(${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${ARG_DESTINATION})
  if(ARG_LINKED_IN)
    _mox_linked_in(${name} ${ARG_LINKS})
    if(ARG_STATIC)
      _mox_static(${name})
    endif()
  endif()
endfunction()

function(_mox_linked_in name)
  if(MOX_FUZZ)
    return()
  endif()
  set_target_properties(${name} PROPERTIES MOX_LINKS "${ARGN}")
  set_property(GLOBAL APPEND PROPERTY MOX_LINKED_IN_PROGRAMS ${name})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/mox-link-in --check $<TARGET_FILE:${name}> ${CMAKE_READELF}
    VERBATIM)
endfunction()

# A statically linked program skips the loader, the shared C library's mapping and
# relocation and the run path's search, most of what a short command's start costs beyond
# its own work. It parses through the helper program in every build, so that the sanitized
# build, whose runtimes keep it dynamically linked, tests the same parse. A fuzzing build
# links no linked-in program. The launcher takes our shared libraries off the link line:
# their linked-in objects are on it already.
function(_mox_static name)
  if(MOX_FUZZ)
    return()
  endif()
  target_link_libraries(${name} PRIVATE moxxml_parse_child)
  add_dependencies(${name} moxxmlparse_run)
  if(NOT MOX_LINKED_IN_RUNTIME OR NOT MOX_HAVE_STATIC_PIE)
    return()
  endif()
  target_link_options(${name} PRIVATE -static-pie)
  # The start's look at /proc/self/exe, for a dlopen these programs never make.
  target_link_libraries(${name} PRIVATE moxcs_static_start)
  # The start relocates every pointer of the program's own data; packed, the table the
  # loader walks is a few hundred words instead of thousands of entries.
  if(MOX_HAVE_RELR)
    target_link_options(${name} PRIVATE ${MOX_RELR_FLAG})
  endif()
  if(MOX_STATIC_ORDER)
    target_link_options(${name} PRIVATE LINKER:--symbol-ordering-file=${MOX_STATIC_ORDER}
                        LINKER:--no-warn-symbol-ordering)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${MOX_STATIC_ORDER})
  endif()
  # -static-libstdc++ would end in -Bdynamic, after which lld links the shared C library.
  set_target_properties(${name} PROPERTIES MOX_STATIC ON)
  # Nothing is loaded, so nothing is searched for.
  set_target_properties(${name} PROPERTIES SKIP_BUILD_RPATH ON INSTALL_RPATH "")
  set_target_properties(${name} PROPERTIES RULE_LAUNCH_LINK ${CMAKE_SOURCE_DIR}/cmake/mox-static-link)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/mox-static-link)
endfunction()

# Linked-in programs. Each shared library of ours also becomes one relocatable object
# (lib/linked-in/libNAME.o): its objects and the archives it links, with the symbols that
# the shared library keeps to itself made local, so that each library still has its own
# copy of a shared archive's state (the trace handle of moxtrace), as in its .so. A
# linked-in program links those objects, and --as-needed then drops the .so files, whose
# symbols are all defined already; the build fails if one is still needed.
# The C++ runtime is linked in too, except under the sanitizers, which replace parts of it.
if(CMAKE_CXX_FLAGS MATCHES "sanitize" OR MOX_SANITIZE)
  set(MOX_LINKED_IN_RUNTIME "")
else()
  set(MOX_LINKED_IN_RUNTIME -static-libstdc++ -static-libgcc)
endif()

# The archives, object libraries and outside libraries that `target`'s links bring into
# its shared library (or program), and the shared libraries of ours among them.
function(_mox_link_closure target archives objects system shared)
  set(arc ${${archives}})
  set(obj ${${objects}})
  set(sys ${${system}})
  set(shl ${${shared}})
  get_target_property(links ${target} MOX_LINKS)
  if(NOT links)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
  endif()
  foreach(item IN LISTS links)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(NOT item OR item IN_LIST arc OR item IN_LIST obj OR item IN_LIST sys OR item IN_LIST shl)
      continue()
    endif()
    if(NOT TARGET ${item})
      list(APPEND sys ${item})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    get_target_property(type ${item} TYPE)
    if(imported)
      list(APPEND sys ${item})
      continue()
    elseif(type STREQUAL "SHARED_LIBRARY")
      list(APPEND shl ${item})
      continue()
    elseif(type STREQUAL "STATIC_LIBRARY")
      list(APPEND arc ${item})
    elseif(type STREQUAL "OBJECT_LIBRARY")
      list(APPEND obj ${item})
    endif()
    _mox_link_closure(${item} arc obj sys shl)
  endforeach()
  foreach(v archives objects system shared)
    set(${${v}} ${${${v}}} PARENT_SCOPE)
  endforeach()
endfunction()

# The relocatable object of shared library `lib`, made once.
function(_mox_linked_in_object lib)
  if(TARGET ${lib}_linked_in)
    return()
  endif()
  set(arc)
  set(obj)
  set(sys)
  set(shl)
  _mox_link_closure(${lib} arc obj sys shl)
  set(inputs $<TARGET_OBJECTS:${lib}>)
  get_target_property(sources ${lib} SOURCES)
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<TARGET_OBJECTS:(.*)>$")
      list(APPEND inputs ${src})
    endif()
  endforeach()
  foreach(o IN LISTS obj)
    list(APPEND inputs $<TARGET_OBJECTS:${o}>)
  endforeach()
  foreach(a IN LISTS arc)
    list(APPEND inputs $<TARGET_FILE:${a}>)
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/lib/linked-in/lib${lib}.o)
  set(fuse)
  if(MOX_HAVE_LLD)
    set(fuse -fuse-ld=lld)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/mox-link-in ${out} ${CMAKE_CXX_COMPILER} ${CMAKE_READELF}
            ${CMAKE_OBJCOPY} ${fuse} -- ${inputs}
    DEPENDS ${lib} ${arc} ${obj} ${CMAKE_SOURCE_DIR}/cmake/mox-link-in
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Linking in lib${lib}")
  add_custom_target(${lib}_linked_in DEPENDS ${out})
  set_target_properties(${lib}_linked_in PROPERTIES MOX_OBJECT ${out} MOX_SYSTEM "${sys}"
    MOX_SHARED "${shl}")
endfunction()

# `lib` after the libraries it links, into `order` of the caller.
function(_mox_linked_in_order lib)
  if(lib IN_LIST order)
    return()
  endif()
  _mox_linked_in_object(${lib})
  get_target_property(deps ${lib}_linked_in MOX_SHARED)
  foreach(dep IN LISTS deps)
    _mox_linked_in_order(${dep})
  endforeach()
  list(APPEND order ${lib})
  set(order ${order} PARENT_SCOPE)
endfunction()

function(_mox_link_in_finish)
  get_property(programs GLOBAL PROPERTY MOX_LINKED_IN_PROGRAMS)
  foreach(prog IN LISTS programs)
    set(arc)
    set(obj)
    set(sys)
    set(shl)
    _mox_link_closure(${prog} arc obj sys shl)
    set(order)
    foreach(lib IN LISTS shl)
      _mox_linked_in_order(${lib})
    endforeach()
    set(objects)
    foreach(lib IN LISTS order)
      get_target_property(o ${lib}_linked_in MOX_OBJECT)
      get_target_property(s ${lib}_linked_in MOX_SYSTEM)
      list(APPEND objects ${o})
      list(APPEND sys ${s})
      add_dependencies(${prog} ${lib}_linked_in)
    endforeach()
    list(REMOVE_DUPLICATES sys)
    list(FILTER sys EXCLUDE REGEX "NOTFOUND$")
    # Static constructors run in link order, so the libraries' objects come first, each
    # after those it needs, as a loader runs a shared library's constructors before those
    # of the objects that link it. Each program carries its own copy of the libraries'
    # debugging sections, compressed.
    get_target_property(static ${prog} MOX_STATIC)
    set(runtime ${MOX_LINKED_IN_RUNTIME})
    if(static)
      set(runtime)
    endif()
    target_link_options(${prog} PRIVATE -Wl,--as-needed -Wl,--compress-debug-sections=zlib
      ${runtime} ${objects})
    target_link_libraries(${prog} PRIVATE ${sys})
    set_property(TARGET ${prog} APPEND PROPERTY LINK_DEPENDS ${objects})
  endforeach()
endfunction()
cmake_language(DEFER CALL _mox_link_in_finish)

# Every daemon runs with one malloc arena (cs_arena.cpp), compiled once for all of them.
add_library(mox_daemon_arena OBJECT ${CMAKE_SOURCE_DIR}/server/common/cs/daemon/cs_arena.cpp)

function(mox_daemon name)
  cmake_parse_arguments(ARG "" "DESTINATION" "SOURCES;LINKS" ${ARGN})
  if(NOT ARG_DESTINATION)
    set(ARG_DESTINATION bin)
  endif()
  mox_program(${name} SOURCES ${ARG_SOURCES} LINKS ${ARG_LINKS} moxcs mox_daemon_arena
    DESTINATION ${ARG_DESTINATION})
endfunction()

function(mox_static_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;PRIVATE_LINKS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(ARG_INCLUDES)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_LINKS} mox_common_h PRIVATE ${ARG_PRIVATE_LINKS})
  _mox_common(${name})
endfunction()

# Programs of the build tree only; `dir` is where they are written.
function(_mox_build_program name dir)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${dir}
    BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
  target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  _mox_common(${name})
endfunction()

function(mox_test_tool name)
  cmake_parse_arguments(ARG "NO_SANITIZE;LINKED_IN;STATIC" "" "SOURCES;LINKS" ${ARGN})
  _mox_build_program(${name} ${CMAKE_BINARY_DIR}/test-bin SOURCES ${ARG_SOURCES} LINKS ${ARG_LINKS})
  _mox_test_optimize(${name})
  if(ARG_LINKED_IN)
    _mox_linked_in(${name} ${ARG_LINKS})
    if(ARG_STATIC)
      _mox_static(${name})
    endif()
  endif()
  if(ARG_NO_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
    target_link_options(${name} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# A build without MOX_BENCHES (the `ci` preset) defines the benches but builds them only
# when named, except those a test runs (TESTED).
option(MOX_BENCHES "build the benchmark programs of bench/ with the default target" ON)

function(mox_bench name)
  cmake_parse_arguments(ARG "TESTED" "OUTPUT_DIR" "SOURCES;LINKS" ${ARGN})
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR bin)
  endif()
  _mox_build_program(${name} ${CMAKE_BINARY_DIR}/${ARG_OUTPUT_DIR} SOURCES ${ARG_SOURCES}
    LINKS ${ARG_LINKS})
  if(NOT MOX_BENCHES AND NOT ARG_TESTED)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# Unit tests run inside fresh IPC, mount, UTS, network and PID namespaces with a
# private /tmp and an empty install path "/opt/vek/kestravion", so they may create
# System V objects and files there without touching the host or each other.
# The unit tests' entry, compiled once for all of them.
add_library(mox_sandbox_main OBJECT ${CMAKE_SOURCE_DIR}/tests/tools/sandbox_main.cpp)
target_link_libraries(mox_sandbox_main PRIVATE GTest::gtest)
target_compile_definitions(mox_sandbox_main PRIVATE _GNU_SOURCE)
_mox_test_optimize(mox_sandbox_main)
# With MOX_PCH it also carries the headers every unit test parses, precompiled once and
# reused by all (_mox_test_pch_finish): GoogleTest and the standard library are a test
# source's first second of compiling. It is then compiled as the test programs are (PIE,
# not PIC): the compiler takes a precompiled header only under the same code-generation
# options, and refuses it loudly otherwise (-Winvalid-pch, an error under -Werror).
# MOX_PCH is for builds whose tests compile below -O2 (the `ci` preset): GCC 12 forgets
# that a header read from a precompiled one is a system header, and at -O2 its warnings
# about the standard library's inlined code (-Warray-bounds in std::string) come back.
option(MOX_PCH "precompile the headers of the unit tests" OFF)
if(MOX_PCH)
  set_target_properties(mox_sandbox_main PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(mox_sandbox_main PRIVATE -fPIE)
  target_precompile_headers(mox_sandbox_main PRIVATE <gtest/gtest.h> <algorithm> <atomic>
    <chrono> <cstdio> <cstdlib> <cstring> <filesystem> <fstream> <functional> <map> <memory>
    <optional> <sstream> <string> <string_view> <thread> <vector>)
  _mox_pch_launcher(mox_sandbox_main)
endif()

function(mox_unit_test name)
  cmake_parse_arguments(ARG "NO_SANDBOX" "TIMEOUT" "SOURCES;LINKS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin
    BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gmock)
  # The header-only test helpers (testfile.h, testwait.h) are there for every test.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/tools/testsupport/include)
  _mox_common(${name})
  _mox_test_optimize(${name})
  if(ARG_NO_SANDBOX)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name})
  else()
    # Refuses to run unless started by the sandbox.
    target_link_libraries(${name} PRIVATE mox_sandbox_main)
    add_test(NAME ${name} COMMAND ${MOX_SANDBOX} $<TARGET_FILE:${name}>)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "MOX_BUILD_DIR=${CMAKE_BINARY_DIR};MOX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  _mox_test_cost(${name})
  set_property(GLOBAL APPEND PROPERTY MOX_UNIT_TESTS ${name})
endfunction()

# Once every directory has added its options: a unit test compiled with other
# code-generation options than the precompiled headers (bmc_test's -fPIC), or with a
# source stamped with its build time (which the cache must see, see _mox_pch_launcher),
# parses its headers itself.
function(_mox_test_pch_finish)
  if(NOT MOX_PCH)
    return()
  endif()
  get_property(tests GLOBAL PROPERTY MOX_UNIT_TESTS)
  foreach(test IN LISTS tests)
    get_target_property(options ${test} COMPILE_OPTIONS)
    get_target_property(stamped ${test} MOX_STAMPED)
    if("-fPIC" IN_LIST options OR stamped)
      continue()
    endif()
    target_precompile_headers(${test} REUSE_FROM mox_sandbox_main)
    _mox_pch_launcher(${test})
  endforeach()
endfunction()
cmake_language(DEFER CALL _mox_test_pch_finish)

# Cluster tests need the install tree staged once per build (fixture "stage"). Each
# builds its own isolated cluster, so they run beside each other. A test that asserts how
# long something takes takes turns with the other timed ones (lock "cluster"), so that its
# bound is not shared with another timed test: TIME_BOUND for a whole file; SPLIT_TIMED for
# a file whose timed cases carry @pytest.mark.timed: those run as NAME_timed under the
# lock, the others as NAME beside everything. LONG puts a suite that does not fit CI under
# the label "long" (scripts/test-long) instead of "cluster". SELECT runs only the cases of
# a pytest -k expression: a file whose world is cheap beside its cases is split into two
# tests, one with an expression and one with its negation, so that no case is left out and
# the two halves run beside each other instead of one long suite holding up the end.
#
# In the ThreadSanitizer build (`tsan` preset) a cluster test runs with the plugin
# mox_harness.tsan, which fails it on a report from any server, killed ones too (the
# reports are kept below build/tsan/tsan-reports/NAME), with its deadlines stretched
# MOX_TSAN_TIME_SCALE times. Such runs are far too slow for CI: all carry the label "long"
# (`ctest --preset tsan-long` runs those of the control daemon, resource monitor and node
# manager).
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set(MOX_TSAN ON)
  set(MOX_TSAN_TIME_SCALE 4 CACHE STRING "deadline stretch of a cluster test under ThreadSanitizer")
endif()
function(_mox_pytest name file label)
  set(plugin "")
  set(env "")
  if(MOX_TSAN)
    set(label long)
    set(plugin -p mox_harness.tsan)
    set(env ";MOX_TSAN_DIR=${CMAKE_BINARY_DIR}/tsan-reports/${name};MOX_TIME_SCALE=${MOX_TSAN_TIME_SCALE}")
  endif()
  add_test(NAME ${name}
    COMMAND ${MOX_PYTHON} -m pytest -q -p no:cacheprovider -p mox_harness.fixtures ${plugin}
            ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${ARGN}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS ${label}
    FIXTURES_REQUIRED stage
    ENVIRONMENT "MOX_STAGE=${CMAKE_BINARY_DIR}/stage;MOX_BUILD_DIR=${CMAKE_BINARY_DIR};MOX_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/harness${env}")
endfunction()

# Seconds the slowest tests took in a run of .ci/run pinned to 2 cores (8 tests at once):
# ctest starts the costly ones first, so that none of them is left to run alone at the
# end. A fresh clone has no cost data of its own; a later run's own figures take over.
# A suite that grows past a minute or so belongs here.
set(MOX_TEST_COSTS
  mdrecovery_cluster=119 mdrecovery_copy_cluster=100 moxmdw_cluster=83 moxmdw_runs_cluster=63
  trnsv_cialert_cluster=108 nm_np_cluster=104 mirkern_mirror_cluster=143 diskhb_cluster=99
  rm_monitor_cluster=97 webmc_search_cluster=90 scenarios_cluster=81 altd_cluster=71
  admin_cluster=74 mdctrl_cluster=66 mdscenarios_cluster=480 webmc_page=83 userw_cluster=51
  srm_disk_cluster=56 mdmirrorcut_cluster=200
  mdagent_restart_cluster=60 bmcw_cluster=38 httpw_failover_cluster=37 osmw_cluster=23 mm_cluster=40
  cloud_cluster=48 jra_cluster=20 mm_snmp=20 snmpmgr_cluster=11
  rd_cluster=50 dbmon_vendor_cluster=25 esx_cluster=90 esx_failover_cluster=30
  srm_cluster=70
  mdperf_cluster=66 mdstat_cluster=65 rm_resident_cluster=65 nm_cluster=64
  comhb_cluster=63 reg_reset_test=60 moxmd_cluster=52 webmc_mdagent_cluster=50
  cfctrl_cluster=46 mdagent_cluster=45 mirkern_test=44 nm_pingnp_cluster=43 apicl_test=42
  moxhdw_cluster=42 disk_cluster=40 pm_cluster=40 webmc_cluster=38
  mdagent_hdweb_cluster=37 webmc_tool_cluster=33 fip_cluster=33 mdadmn_isolation_cluster=32
  rm_cluster=32 diskw_methods_test=32 nm_bootwait_cluster=31
  moxmd_moxrc_cluster=28 genw_cluster=28 webmc_mirror=28 mdadmn_runner_test=28
  trnsv_cluster_timed=27 webmc_props=26 nm_bootwait_peers_cluster=26 demo_cluster=25
  rc_cluster=25 mdfunc_cluster=25 actctrl_fence_test=24 trnsv_cluster=94 rc_peers=23
  webmc_live=23 moxlog_test=23 mdagent_web_cluster=22 rc_move=22 mdadmn_test=22
  sample_conf_cluster=22 rm_monitor_cluster_timed=22 volmgr_cluster=22 lanhb_cluster=21
  hb_nm_cluster=21 rc_failover=20 moxtrncl_test=20 rc_anm=20 rc_status=19 rc_groups=14
  rc_watch=14 rc_nego=12
  oraclew_cluster=16 oraclew_cluster_timed=11 oraclew_test=8
  xen_cluster_timed=48 xen_cluster=50)
function(_mox_test_cost name)
  foreach(entry IN LISTS MOX_TEST_COSTS)
    if(entry MATCHES "^${name}=([0-9]+)$")
      set_tests_properties(${name} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

function(mox_cluster_test name)
  cmake_parse_arguments(ARG "TIME_BOUND;SPLIT_TIMED;LONG" "FILE;TIMEOUT;SELECT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(MOX_TSAN)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${MOX_TSAN_TIME_SCALE}")
  endif()
  if(ARG_LONG)
    set(label long)
  else()
    set(label cluster)
  endif()
  if(ARG_SPLIT_TIMED)
    _mox_pytest(${name} ${ARG_FILE} ${label} -m "not timed")
    _mox_pytest(${name}_timed ${ARG_FILE} ${label} -m timed)
    set_tests_properties(${name}_timed PROPERTIES RESOURCE_LOCK cluster TIMEOUT ${ARG_TIMEOUT})
    _mox_test_cost(${name}_timed)
  elseif(ARG_SELECT)
    _mox_pytest(${name} ${ARG_FILE} ${label} -k "${ARG_SELECT}")
  else()
    _mox_pytest(${name} ${ARG_FILE} ${label})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_TIME_BOUND)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK cluster)
  endif()
  _mox_test_cost(${name})
endfunction()

# Tests in qemu guests (tests/qemu): label "qemu", outside the ci and default test presets;
# the `qemu` preset runs them, from the ci build in scripts/test. Each counts as four
# processors (two guests of two virtual CPUs), so that `ctest -j $(nproc)` runs as many
# side by side as the cores carry and a 2-core machine one at a time.
# MOX_QEMU_BED (the ci preset): the configure fails when the module or the bed cannot be
# had, and a test fails instead of skipping when a piece of the bed is gone.
option(MOX_QEMU_BED "require the mirror driver's module and the qemu bed of its tests" OFF)
set(MOX_QEMU_CACHE "$ENV{MOX_QEMU_CACHE}" CACHE PATH
  "where scripts/setup unpacked the guest kernel and kmod (default /var/cache/mox-qemu)")
if(NOT MOX_QEMU_CACHE)
  set(MOX_QEMU_CACHE /var/cache/mox-qemu CACHE PATH "" FORCE)
endif()
function(mox_qemu_test name)
  cmake_parse_arguments(ARG "" "FILE" "" ${ARGN})
  add_test(NAME ${name}
    COMMAND ${MOX_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_FILE}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(required 0)
  if(MOX_QEMU_BED)
    set(required 1)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS qemu PROCESSORS 4 TIMEOUT 1800
    ENVIRONMENT "MOX_BUILD_DIR=${CMAKE_BINARY_DIR};MOX_SOURCE_DIR=${CMAKE_SOURCE_DIR};MIRKERN_KO_DIR=${MIRKERN_KO_DIR};MOX_QEMU_CACHE=${MOX_QEMU_CACHE};MOX_QEMU_REQUIRED=${required};PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# mox_event_ids(moxpm messages/pm.msg.us pm_ev)
#   -> pm_event_ids.h in the build tree, on moxpm's include path (and on that of targets
#      linking moxpm, for a library whose headers include it): the catalogue's named
#      events as constants of namespace pm_ev (cmake/MoxEventIds.cmake). Written when
#      CMake configures, so that it exists before anything compiles; an edit of the
#      catalogue configures again.
# mox_event_ids_use(pm_codes_test pm)
#   -> the same header for another target (a test compiling the module's sources)
function(mox_event_ids target catalogue space)
  get_filename_component(path ${catalogue} ABSOLUTE)
  get_filename_component(base ${catalogue} NAME)
  string(REGEX REPLACE "\\.msg\\..*$" "" module ${base})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/event_ids)
  set(script ${CMAKE_SOURCE_DIR}/cmake/MoxEventIds.cmake)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DCATALOGUE=${path} -DSPACE=${space}
            -DOUT=${dir}/${module}_event_ids.h -P ${script}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "no event constants from ${catalogue}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path} ${script})
  set_property(GLOBAL PROPERTY MOX_EVENT_IDS_${module} ${dir})
  mox_event_ids_use(${target} ${module})
endfunction()

function(mox_event_ids_use target module)
  get_property(dir GLOBAL PROPERTY MOX_EVENT_IDS_${module})
  if(NOT dir)
    message(FATAL_ERROR "mox_event_ids_use: no event constants of ${module} declared yet")
  endif()
  target_include_directories(${target} PUBLIC ${dir})
endfunction()

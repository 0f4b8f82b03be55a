# What keeps the builds short: a faster linker, with clang precompiled
# headers for the tests, and (KV_UNITY) the libraries compiled in batches.
#
# Much of a test's front-end time goes to the standard library, JSON and
# GoogleTest headers. The test binaries share one precompiled set, compiled
# once (kvtestpch) and reused by every one of them, which works because they
# are all compiled with the same options (set for the whole tree) and
# definitions. Measured on the sanitizer build: 14 % less processor time
# (the libraries, compiled in batches, gained nothing from a set of their
# own). Not with gcc: its precompiled headers with debug information cost
# more to load than they save (the whole gcc build took 9 % longer), and
# code taken from them loses its system-header mark, so libstdc++'s known
# false -Warray-bounds warnings show up.

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(KV_PCH_DEFAULT ON)
else()
  set(KV_PCH_DEFAULT OFF)
endif()
option(KV_PCH "Precompile the common standard, JSON and GoogleTest headers" ${KV_PCH_DEFAULT})
set(KV_LINKER "auto" CACHE STRING "Linker: auto (lld for clang when installed), lld, mold, gold, bfd or default")

# lld links the clang builds. Not the gcc build: Debian's lld 14 loses the
# exception tables of some gcc 12 functions, and an exception that should be
# caught there ends the program instead (seen in kvtool's ini command).
if(KV_LINKER STREQUAL "auto")
  find_program(KV_LLD_PROGRAM ld.lld)
  if(KV_LLD_PROGRAM AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(KV_LINKER_USED lld)
  else()
    set(KV_LINKER_USED default)
  endif()
else()
  set(KV_LINKER_USED ${KV_LINKER})
endif()
if(NOT KV_LINKER_USED STREQUAL "default")
  add_link_options(-fuse-ld=${KV_LINKER_USED})
endif()
# ccache keeps clang's precompiled headers only when they carry no time stamp.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Xclang -fno-pch-timestamp)
endif()
message(STATUS "Linker: ${KV_LINKER_USED}; precompiled headers: ${KV_PCH}")

set(KV_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <stdexcept> <string>
    <string_view> <thread> <vector> <nlohmann/json.hpp>)

# The test binaries' set: the common headers and GoogleTest, with the
# definitions every test binary has (tests/CMakeLists.txt).
function(kv_test_pch_target)
  if(NOT KV_PCH)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/kvtestpch.cpp "// The tests' precompiled headers are compiled with this file.\n")
  add_library(kvtestpch OBJECT ${CMAKE_BINARY_DIR}/kvtestpch.cpp)
  target_link_libraries(kvtestpch PRIVATE nlohmann_json::nlohmann_json GTest::gtest)
  target_compile_definitions(kvtestpch PRIVATE ${ARGN})
  target_precompile_headers(kvtestpch PRIVATE ${KV_PCH_HEADERS} <fstream> <sstream> <gtest/gtest.h>)
endfunction()
function(kv_test_pch target)
  if(KV_PCH)
    target_precompile_headers(${target} REUSE_FROM kvtestpch)
  endif()
endfunction()

# Warning and sanitizer presets, and the gw_module() helper every module uses.

add_library(gw_options INTERFACE)
target_compile_options(gw_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# Every target of ours links gw_options (directly or through a module), and
# nothing else does: libraries from the system or the Windows dependency
# prefix come in as imported targets, whose headers are system headers.
# The sanitizers' instrumentation makes GCC warn inside library headers (a
# fence ThreadSanitizer cannot see in Asio, for one); the ordinary builds
# already hold the code to no warnings, so sanitized builds only report them.
if(GW_WERROR AND NOT GW_SANITIZE AND NOT GW_TSAN)
  target_compile_options(gw_options INTERFACE -Werror)
endif()
if(WIN32)
  # Windows 10 is the oldest system served; the API set and the structures'
  # sizes follow this, so it is said once, here, rather than left to headers.
  target_compile_definitions(gw_options INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
endif()
# Sanitized builds compile at -O1 with line tables only, whatever the build
# type: reports still name file and line, and the tree builds in well under
# half the time of -O2 -g, which is what keeps them inside CI's budget.
if(GW_SANITIZE OR GW_TSAN)
  target_compile_options(gw_options INTERFACE -O1 -g1)
endif()
if(GW_SANITIZE)
  target_compile_options(gw_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(gw_options INTERFACE -fsanitize=address,undefined)
endif()
if(GW_TSAN)
  target_compile_options(gw_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(gw_options INTERFACE -fsanitize=thread)
endif()

# gw_module(NAME SOURCES ... DEPS ...) builds the static library gw_NAME from
# the sources, with src/ as its include root so headers read "mesh/mesh.h".
function(gw_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(gw_${name} STATIC ${ARG_SOURCES})
  target_include_directories(gw_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(gw_${name} PUBLIC gw_options ${ARG_DEPS})
endfunction()

# gw_test(NAME SOURCES ... DEPS ... [HOST_TOOLS]) builds one GoogleTest
# binary NAME_tests and registers each of its cases with CTest. HOST_TOOLS
# marks tests that run this machine's own tools (Python with Pillow, Node,
# Chromium) to check what the program wrote: they carry the CTest label
# "host-tools" and are left out of a cross build, whose tests run under an
# emulator where those tools do not exist.
function(gw_test name)
  cmake_parse_arguments(ARG "HOST_TOOLS" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_HOST_TOOLS AND CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_executable(${name}_tests ${ARG_SOURCES})
  set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE gw_options gw_test_support ${ARG_DEPS} GTest::gmock_main)
  # Test programs trust the build's own test release key when there is one.
  if(TARGET gw_release_test_key)
    target_link_libraries(${name}_tests PRIVATE gw_release_test_key)
  else()
    target_link_libraries(${name}_tests PRIVATE gw_release_key)
  endif()
  # A cross build lists the cases when CTest runs (under the emulator), not
  # at build time.
  if(CMAKE_CROSSCOMPILING)
    set(discovery PRE_TEST)
  else()
    set(discovery POST_BUILD)
  endif()
  # One label each: a list would not survive the discovery script.
  set(labels ${name})
  if(ARG_HOST_TOOLS)
    set(labels host-tools)
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 120 DISCOVERY_MODE ${discovery}
    PROPERTIES TIMEOUT 300 LABELS "${labels}")
endfunction()

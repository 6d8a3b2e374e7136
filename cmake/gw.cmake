# Warning and sanitizer presets, and the gw_module() helper every module uses.

add_library(gw_options INTERFACE)
target_compile_options(gw_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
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

# gw_test(NAME SOURCES ... DEPS ...) builds one GoogleTest binary NAME_tests
# and registers each of its cases with CTest.
function(gw_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE gw_options gw_test_support ${ARG_DEPS} GTest::gmock_main)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Helpers shared by every component's CMakeLists.txt.
#
#   varnell_library(<name> SOURCES a.cpp b.cpp [OS_SOURCES x] DEPS <targets>)
#     One static library per component. For every name listed in OS_SOURCES,
#     x_linux.cpp or x_windows.cpp is added depending on the target system.
#     Include paths are rooted at src/, so headers are included as
#     "utils/events/event_emitter.h".
#
#   varnell_test(<name> SOURCES a_test.cpp DEPS <targets> [LABELS l] [TIMEOUT s])
#     A GoogleTest executable registered with CTest.

function(varnell_library name)
  cmake_parse_arguments(A "" "" "SOURCES;OS_SOURCES;DEPS;PUBLIC_DEFS" ${ARGN})
  set(srcs ${A_SOURCES})
  foreach(base IN LISTS A_OS_SOURCES)
    if(WIN32)
      list(APPEND srcs ${base}_windows.cpp)
    else()
      list(APPEND srcs ${base}_linux.cpp)
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${VARNELL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  if(A_PUBLIC_DEFS)
    target_compile_definitions(${name} PUBLIC ${A_PUBLIC_DEFS})
  endif()
endfunction()

function(varnell_test name)
  if(NOT VARNELL_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "CONCURRENCY" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${VARNELL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(env "VARNELL_SOURCE_DIR=${CMAKE_SOURCE_DIR};VARNELL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  # CONCURRENCY: the test runs once with the shared pool's single thread of
  # a 2-core machine and once with two threads, where races between pool
  # threads can show; both carry the label "concurrency" (scripts/stress.sh).
  set(runs "${name}")
  if(A_CONCURRENCY)
    list(APPEND runs "${name}_pool2")
    list(APPEND A_LABELS concurrency)
  endif()
  foreach(run IN LISTS runs)
    add_test(NAME ${run} COMMAND ${name})
    set(threads 1)
    if(run MATCHES "_pool2$")
      set(threads 2)
    endif()
    set(run_env "${env}")
    if(A_CONCURRENCY)
      set(run_env "${env};VARNELL_TEST_POOL_THREADS=${threads}")
    endif()
    set_tests_properties(${run} PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${run_env}")
    if(A_LABELS)
      set_tests_properties(${run} PROPERTIES LABELS "${A_LABELS}")
    endif()
  endforeach()
endfunction()

#   varnell_builtin_ca_source(<out_var>)
#     Writes the source that embeds VARNELL_BUILTIN_CA_FILE (the CA trusted
#     beside the system roots) and sets <out_var> to its path.
function(varnell_builtin_ca_source out_var)
  file(READ ${VARNELL_BUILTIN_CA_FILE} ca_pem)
  set(ca_cpp ${CMAKE_BINARY_DIR}/generated/embedded/builtin_ca.cpp)
  file(CONFIGURE OUTPUT ${ca_cpp} CONTENT [=[
#include "embedded/builtin_ca.h"

namespace embedded {

std::string_view BuiltinCaPem() {
  static constexpr char kPem[] = R"PEM(@ca_pem@)PEM";
  return kPem;
}

}  // namespace embedded
]=] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VARNELL_BUILTIN_CA_FILE})
  set(${out_var} ${ca_cpp} PARENT_SCOPE)
endfunction()

# The Windows platform tests: the *_windows.cpp files of the components built
# with mingw-w64 together with their *_wintest.cpp tests and run under Wine
# by CTest. Only what these files need is built; the full program needs the
# cross-built third-party libraries (scripts/test-windows.sh).
find_package(Threads REQUIRED)

# Header-only libraries through a folder holding only their links, so that no
# Linux system header reaches the cross compiler.
set(win_inc ${CMAKE_BINARY_DIR}/mingw-include)
file(MAKE_DIRECTORY ${win_inc})
foreach(lib boost nlohmann CLI)
  if(NOT EXISTS ${win_inc}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${win_inc}/${lib} SYMBOLIC)
  endif()
endforeach()

add_library(win_platform INTERFACE)
target_include_directories(win_platform SYSTEM INTERFACE ${win_inc})
target_include_directories(win_platform INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}
                                                   ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(win_platform INTERFACE UNICODE _UNICODE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN
                                                  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_STD_COROUTINE)
target_link_options(win_platform INTERFACE -static)
target_link_libraries(win_platform INTERFACE Threads::Threads)

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

enable_testing()

#   varnell_wintest(<name> [OWN_MAIN] SOURCES <files> [LIBS <libraries>])
# Sources are relative to src/. The test exits 77 for what Wine cannot do.
function(varnell_wintest name)
  cmake_parse_arguments(A "OWN_MAIN" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VARNELL_WARNINGS})
  target_link_libraries(${name} PRIVATE win_base gtest ${A_LIBS})
  if(NOT A_OWN_MAIN)
    target_link_libraries(${name} PRIVATE gtest_main)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endfunction()

add_executable(win_argv_echo ${CMAKE_SOURCE_DIR}/tests/windows/argv_echo.cpp)
target_link_libraries(win_argv_echo PRIVATE win_platform shell32)

# Shared by most tests; built once.
add_library(win_base STATIC ${CMAKE_SOURCE_DIR}/src/utils/errors/errors.cpp
                            ${CMAKE_SOURCE_DIR}/src/utils/execs/win_text_windows.cpp)
target_link_libraries(win_base PUBLIC win_platform)

varnell_wintest(execs_wintest
  SOURCES utils/execs/execs_wintest.cpp utils/execs/execs.cpp utils/execs/execs_windows.cpp)
add_dependencies(execs_wintest win_argv_echo)

varnell_wintest(log_file_wintest
  SOURCES logging/log_file_wintest.cpp logging/log_file_windows.cpp)

varnell_wintest(plugin_streams_wintest
  SOURCES plugin/client/streams_wintest.cpp plugin/client/streams_windows.cpp plugin/client/client.cpp
          plugin/client/frames.cpp)

varnell_wintest(socket_opts_wintest
  SOURCES utils/nets/socket_opts_wintest.cpp utils/nets/socket_opts_windows.cpp LIBS ws2_32 mswsock)

varnell_wintest(wintun_wintest SOURCES vpn/device_wintest.cpp vpn/device_windows.cpp LIBS iphlpapi)

varnell_wintest(dns_sysconfig_wintest
  SOURCES dns/sysconfig_wintest.cpp dns/sysconfig_windows.cpp LIBS iphlpapi ws2_32)

varnell_wintest(sys_proxy_tool_wintest OWN_MAIN
  SOURCES proxies/sys_proxy_tool_wintest.cpp proxies/sys_proxy_tool_windows.cpp LIBS wininet)

varnell_wintest(mem_stats_wintest SOURCES metrics/mem_stats_wintest.cpp metrics/mem_stats_windows.cpp LIBS psapi)

varnell_wintest(system_store_wintest
  SOURCES utils/certpool/system_store_wintest.cpp utils/certpool/system_store_windows.cpp LIBS crypt32)

varnell_wintest(app_id_wintest
  SOURCES notifications/app_id_wintest.cpp notifications/app_id_windows.cpp LIBS shell32 ole32 advapi32)

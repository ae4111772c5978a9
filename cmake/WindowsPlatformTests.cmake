# The Windows platform tests: the *_windows.cpp files of the components built
# with mingw-w64 together with their *_wintest.cpp tests and run under Wine
# by CTest. Only what these files need is built; the full program needs the
# cross-built third-party libraries (scripts/test-windows.sh).
find_package(Threads REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/MingwIncludes.cmake)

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

#   varnell_wintest(<name> [OWN_MAIN] [WINE_GAP <reason>] SOURCES <files> [LIBS <libraries>])
# Sources are relative to src/. The test exits 77 for what Wine cannot do:
# with WINE_GAP its WindowsOnly.* cases form a second test, <name>_windows_only,
# which under Wine is skipped with the reason.
function(varnell_wintest name)
  cmake_parse_arguments(A "OWN_MAIN" "WINE_GAP" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VARNELL_WARNINGS})
  target_link_libraries(${name} PRIVATE win_base gtest ${A_LIBS})
  if(A_WINE_GAP)
    target_link_libraries(${name} PRIVATE win_test_main)
    add_test(NAME ${name}_windows_only COMMAND ${name} "--wine-gap=${A_WINE_GAP}")
    set_tests_properties(${name}_windows_only PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  elseif(NOT A_OWN_MAIN)
    target_link_libraries(${name} PRIVATE gtest_main)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endfunction()

add_executable(win_argv_echo ${CMAKE_SOURCE_DIR}/tests/windows/argv_echo.cpp)
target_link_libraries(win_argv_echo PRIVATE win_platform shell32)

add_library(win_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/windows/wintest_main.cpp)
target_link_libraries(win_test_main PUBLIC win_platform gtest)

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

varnell_wintest(wintun_wintest
  SOURCES vpn/device_wintest.cpp vpn/device_windows.cpp vpn/platform_windows.cpp vpn/firewall.cpp
  LIBS win_logging iphlpapi ole32 ws2_32)

varnell_wintest(dns_sysconfig_wintest
  SOURCES dns/sysconfig_wintest.cpp dns/sysconfig_windows.cpp LIBS iphlpapi ws2_32)

varnell_wintest(sys_proxy_tool_wintest OWN_MAIN
  SOURCES proxies/sys_proxy_tool_wintest.cpp proxies/sys_proxy_tool_windows.cpp LIBS wininet)

varnell_wintest(mem_stats_wintest SOURCES metrics/mem_stats_wintest.cpp metrics/mem_stats_windows.cpp LIBS psapi)

varnell_wintest(autostart_wintest
  SOURCES utils/autostart/autostart_wintest.cpp utils/autostart/autostart.cpp utils/autostart/autostart_windows.cpp
  LIBS advapi32)

varnell_wintest(system_store_wintest
  SOURCES utils/certpool/system_store_wintest.cpp utils/certpool/system_store_windows.cpp LIBS crypt32)

varnell_wintest(app_id_wintest
  SOURCES notifications/app_id_wintest.cpp notifications/app_id_windows.cpp LIBS shell32 ole32 advapi32)

# The logging library and what it embeds, for the tests of code that logs.
configure_file(${CMAKE_SOURCE_DIR}/src/embedded/build_config.h.in ${CMAKE_BINARY_DIR}/generated/embedded/build_config.h
               @ONLY)
set(icon_file ${CMAKE_SOURCE_DIR}/src/embedded/app_icon.ico)
file(READ ${icon_file} icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon_hex}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/embedded/app_icon_bytes.inc CONTENT "${icon_bytes}\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${icon_file})
set(log_dir ${CMAKE_SOURCE_DIR}/src/logging)
add_library(win_logging STATIC ${log_dir}/log.cpp ${log_dir}/logging.cpp ${log_dir}/rotation_writer.cpp
                               ${log_dir}/console_sink.cpp ${log_dir}/std_logger.cpp ${log_dir}/log_file_windows.cpp
                               ${CMAKE_SOURCE_DIR}/src/utils/execs/execs.cpp
                               ${CMAKE_SOURCE_DIR}/src/utils/execs/execs_windows.cpp
                               ${CMAKE_SOURCE_DIR}/src/utils/runtime/runtime.cpp
                               ${CMAKE_SOURCE_DIR}/src/embedded/app_icon.cpp)
target_link_libraries(win_logging PUBLIC win_base ws2_32 mswsock)

varnell_wintest(tray_wintest
  SOURCES tray/tray_wintest.cpp tray/tray.cpp tray/tray_windows.cpp core/exit_queue.cpp
  LIBS win_logging shell32 user32)

# The tests below link the cross-built third-party libraries
# (scripts/windows-deps.sh prints their prefix).
if(VARNELL_WINDOWS_PREFIX)
  include(${CMAKE_SOURCE_DIR}/cmake/WindowsDeps.cmake)

  varnell_wintest(probes_wintest
    WINE_GAP "Wine has no TPM and lacks the StandardCimv2 and SecurityCenter2 WMI namespaces"
    SOURCES deviceinfo/probes_wintest.cpp deviceinfo/probes_windows.cpp deviceinfo/rules.cpp deviceinfo/tpm.cpp
    LIBS OpenSSL::Crypto ole32 oleaut32 wbemuuid tbs advapi32)

  # The RPC runtime the IPC pipe serves and dials.
  add_library(win_health_proto STATIC)
  protobuf_generate(TARGET win_health_proto LANGUAGE cpp APPEND_PATH
    PROTOS ${CMAKE_SOURCE_DIR}/src/rpc/health.proto
    IMPORT_DIRS ${CMAKE_SOURCE_DIR}/src/rpc
    PROTOC_OUT_DIR ${CMAKE_BINARY_DIR}/generated/rpc)
  target_include_directories(win_health_proto PUBLIC ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(win_health_proto PUBLIC protobuf::libprotobuf)
  varnell_builtin_ca_source(ca_cpp)
  set(rpc_dir ${CMAKE_SOURCE_DIR}/src/rpc)
  add_library(win_rpc STATIC ${rpc_dir}/status.cpp ${rpc_dir}/metadata.cpp ${rpc_dir}/compressor.cpp
                             ${rpc_dir}/call.cpp ${rpc_dir}/channel.cpp ${rpc_dir}/server.cpp
                             ${rpc_dir}/detail/framing.cpp ${rpc_dir}/detail/h2conn.cpp
                             ${rpc_dir}/detail/client_call.cpp ${rpc_dir}/detail/client_conn.cpp
                             ${rpc_dir}/server_pipe_windows.cpp
                             ${CMAKE_SOURCE_DIR}/src/utils/httpdates/httpdates.cpp
                             ${CMAKE_SOURCE_DIR}/src/utils/certpool/cert_pool.cpp
                             ${CMAKE_SOURCE_DIR}/src/utils/certpool/system_store_windows.cpp ${ca_cpp})
  target_link_libraries(win_rpc PUBLIC win_logging win_health_proto PkgConfig::NGHTTP2 OpenSSL::SSL
                                       OpenSSL::Crypto ZLIB::ZLIB protobuf::libprotobuf crypt32)

  varnell_wintest(pipe_wintest
    WINE_GAP "Wine neither enforces the access control list of a named pipe nor honours its first-instance flag"
    SOURCES ipcs/pipe_wintest.cpp ipcs/pipe_windows.cpp ipcs/sddl.cpp ipcs/pipe_trust.cpp LIBS win_rpc advapi32)
endif()

# The third-party libraries of a Windows cross-build, as the same target names
# the Linux build gets from Debian's packages. VARNELL_WINDOWS_PREFIX is the
# folder scripts/windows-deps.sh prints (static OpenSSL, nghttp2, Brotli,
# protobuf, RE2); zlib is Debian's mingw-w64 package; the header-only
# libraries come from /usr/include through a folder that holds only them.
if(NOT VARNELL_WINDOWS_PREFIX)
  message(FATAL_ERROR "set VARNELL_WINDOWS_PREFIX to the output of scripts/windows-deps.sh")
endif()
set(P ${VARNELL_WINDOWS_PREFIX})
set(mingw /usr/x86_64-w64-mingw32)

include(${CMAKE_CURRENT_LIST_DIR}/MingwIncludes.cmake)

find_package(Threads REQUIRED)

function(win_static target)
  cmake_parse_arguments(A "" "" "LIBS;INCLUDES;DEFS;LINK" ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${A_INCLUDES}"
    INTERFACE_LINK_LIBRARIES "${A_LIBS};${A_LINK}"
    INTERFACE_COMPILE_DEFINITIONS "${A_DEFS}")
endfunction()

win_static(Boost::headers INCLUDES ${win_inc} LINK ws2_32 mswsock)
win_static(nlohmann_json::nlohmann_json INCLUDES ${win_inc})
win_static(CLI11::CLI11 INCLUDES ${win_inc})
win_static(ZLIB::ZLIB INCLUDES ${mingw}/include LIBS ${mingw}/lib/libz.a)
win_static(OpenSSL::Crypto INCLUDES ${P}/include LIBS ${P}/lib/libcrypto.a LINK crypt32 ws2_32 bcrypt)
win_static(OpenSSL::SSL INCLUDES ${P}/include LIBS ${P}/lib/libssl.a LINK OpenSSL::Crypto)
win_static(PkgConfig::NGHTTP2 INCLUDES ${P}/include LIBS ${P}/lib/libnghttp2.a DEFS NGHTTP2_STATICLIB)
win_static(PkgConfig::BROTLI INCLUDES ${P}/include
  LIBS ${P}/lib/libbrotlienc-static.a ${P}/lib/libbrotlidec-static.a ${P}/lib/libbrotlicommon-static.a)
win_static(PkgConfig::RE2 INCLUDES ${P}/include LIBS ${P}/lib/libre2.a)
win_static(protobuf::libprotobuf INCLUDES ${P}/include LIBS ${P}/lib/libprotobuf.a LINK ZLIB::ZLIB)

# The generator runs here, on Linux: Debian's protoc matches the library.
find_program(LINUX_PROTOC protoc PATHS /usr/bin NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_executable(protobuf::protoc IMPORTED GLOBAL)
set_target_properties(protobuf::protoc PROPERTIES IMPORTED_LOCATION ${LINUX_PROTOC})
# For protobuf_generate; it keeps the targets defined above.
include(FindProtobuf)

add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN)
add_link_options(-static)
set(VARNELL_TESTS OFF)

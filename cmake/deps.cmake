# Third-party libraries, all from Debian's packages (./dev installs them).
#
# Start-up time matters for qx: every shared library the program maps costs
# relocation work on each run. Libraries with a static archive in Debian are
# linked statically; libcurl, whose shared dependencies are many, is loaded
# with dlopen on first use (base/http_client.cpp), so only its headers are
# needed here. The HTTP server is our own (base/http_server.cpp): Debian's
# cpp-httplib is a shared library that maps libssl, libcrypto, brotli and
# zlib into every process at start.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)
find_path(TL_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)
find_path(FMT_INCLUDE_DIR fmt/format.h REQUIRED)
find_path(UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)

find_library(RE2_STATIC libre2.a REQUIRED)
find_library(CRYPTO_STATIC libcrypto.a REQUIRED)
find_library(UTF8PROC_STATIC libutf8proc.a REQUIRED)
find_path(STB_INCLUDE_DIR stb/stb_image.h REQUIRED)
find_library(STB_STATIC libstb.a REQUIRED)
find_library(ZLIB_STATIC libz.a REQUIRED)

add_library(dep_re2 INTERFACE)
target_link_libraries(dep_re2 INTERFACE ${RE2_STATIC} Threads::Threads)

add_library(dep_crypto INTERFACE)
target_link_libraries(dep_crypto INTERFACE ${CRYPTO_STATIC} ${CMAKE_DL_LIBS} Threads::Threads)

add_library(dep_utf8proc INTERFACE)
target_include_directories(dep_utf8proc SYSTEM INTERFACE ${UTF8PROC_INCLUDE_DIR})
target_compile_definitions(dep_utf8proc INTERFACE UTF8PROC_STATIC)
target_link_libraries(dep_utf8proc INTERFACE ${UTF8PROC_STATIC})

# stb's compiled library: the headers are used without the IMPLEMENTATION
# macros.
add_library(dep_stb INTERFACE)
target_include_directories(dep_stb SYSTEM INTERFACE ${STB_INCLUDE_DIR})
target_link_libraries(dep_stb INTERFACE ${STB_STATIC} m)

add_library(dep_zlib INTERFACE)
target_link_libraries(dep_zlib INTERFACE ${ZLIB_STATIC})

# fmt has no static archive in Debian, and mapping libfmt.so would cost
# start-up time. Its compiled part is built once here (fmt_instances.cpp);
# the header-only form would compile it again in every file that formats.
add_library(dep_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_instances.cpp)
target_include_directories(dep_fmt SYSTEM PUBLIC ${FMT_INCLUDE_DIR})

add_library(dep_common INTERFACE)
target_include_directories(dep_common SYSTEM INTERFACE ${TL_EXPECTED_INCLUDE_DIR} ${CURL_INCLUDE_DIR})
target_link_libraries(dep_common INTERFACE dep_fmt nlohmann_json::nlohmann_json Threads::Threads)

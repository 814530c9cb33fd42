# Every third-party library, found once; rooms link the imported targets by name.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt 9 CONFIG REQUIRED)
# Imported targets that add definitions would make the shared precompiled headers unusable in
# the units that link them; their definitions are set for every unit instead.
add_compile_definitions(FMT_SHARED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(tomlplusplus CONFIG REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
# XML answers (the EC2 Query API).
find_package(pugixml CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
# The common tracing interface; the shared library, whose target adds no definitions.
find_package(OpenTracing CONFIG REQUIRED)
find_package(benchmark CONFIG QUIET)
find_package(LibArchive QUIET)
find_package(Protobuf QUIET)
if(Protobuf_FOUND)
  find_package(gRPC CONFIG QUIET)
endif()
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(RAFT QUIET IMPORTED_TARGET raft)
pkg_check_modules(LIBUV QUIET IMPORTED_TARGET libuv)
if(QV_IO_URING)
  pkg_check_modules(URING REQUIRED IMPORTED_TARGET liburing)
endif()
find_path(ZK_INCLUDE_DIR zookeeper/zookeeper.h)
find_library(ZK_LIBRARY zookeeper_mt)

# Stack traces for panics: Boost.Stacktrace header-only over GCC's own libbacktrace. Its paths
# are asked of g++ even when clang compiles: clang answers with its own resource folder, which has
# neither the header nor the library.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QV_GXX ${CMAKE_CXX_COMPILER})
else()
  find_program(QV_GXX NAMES g++ g++-12 REQUIRED)
endif()
execute_process(COMMAND ${QV_GXX} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE QV_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${QV_GXX} -print-file-name=include
                OUTPUT_VARIABLE QV_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS ${QV_GCC_INCLUDE}/backtrace.h OR NOT EXISTS ${QV_LIBBACKTRACE})
  message(FATAL_ERROR "libbacktrace not found under ${QV_GCC_INCLUDE} (install build-essential)")
endif()
# The definitions are global so that every unit agrees (and shares the precompiled headers).
add_compile_definitions(BOOST_STACKTRACE_USE_BACKTRACE
                        BOOST_STACKTRACE_BACKTRACE_INCLUDE_FILE=<${QV_GCC_INCLUDE}/backtrace.h>)
add_library(qv_stacktrace INTERFACE)
target_link_libraries(qv_stacktrace INTERFACE ${QV_LIBBACKTRACE} ${CMAKE_DL_LIBS} Boost::headers)

# Asio, Beast and Asio SSL are compiled once (platform/asio_impl) instead of in every unit.
# Global for the same reason: a unit that saw Asio without them would break the one definition rule.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
# Coroutine frames and handlers are recycled per thread from this many slots per kind: a
# proxied request has about ten frames alive at once, and Asio's default of 2 sent most of
# them to malloc (bench/forward counts the allocations).
set(QV_ASIO_RECYCLING_SLOTS 32 CACHE STRING "Asio's recycling allocator slots per thread and kind")
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=${QV_ASIO_RECYCLING_SLOTS})
if(QV_IO_URING)
  add_compile_definitions(BOOST_ASIO_HAS_IO_URING BOOST_ASIO_DISABLE_EPOLL)
endif()

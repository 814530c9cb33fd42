# Helpers that every room's CMakeLists.txt uses. A room's target is named after its path
# (korvane/server -> korvane_server, platform/base -> platform_base).

function(qv_room_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[/-]" "_" name "${rel}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Precompiled headers: `std` for the standard library and fmt, `asio` adds Asio and Beast.
# Rooms reuse one compiled header instead of each building its own.
function(qv_use_pch target kind)
  if(kind STREQUAL "none")
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM qv_pch_${kind})
endfunction()

# Unity builds: the sources of a room's library or test executable are compiled a few at a time
# as one unit, so that the headers they share are read and their inline code generated once per
# batch instead of once per file. A file that cannot share a unit with its neighbours (its own
# macros before the includes, names that clash with another file's) is listed with
# qv_separate_unit(). QV_UNITY_BATCH 0 compiles every file on its own.
set(QV_UNITY_BATCH 8 CACHE STRING "Sources of a room's target compiled as one unit (0: one each)")
# Rooms whose files are all compiled on their own: the server's sources each keep file-local
# helpers under the same names.
set(QV_UNITY_SEPARATE_ROOMS korvane/server)
function(qv_unity target)
  file(RELATIVE_PATH room ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(QV_UNITY_BATCH GREATER 1 AND NOT room IN_LIST QV_UNITY_SEPARATE_ROOMS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  endif()
endfunction()

# qv_separate_unit(file ...): the calling room's files that are compiled on their own.
function(qv_separate_unit)
  set_property(SOURCE ${ARGN} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# qv_sources_by_name(): the calling room's .cc files picked up by name, so that a room can grow
# without touching its CMakeLists.txt: qv_sources (every .cc but the tests and fuzz targets),
# qv_integration_tests (integration*_test.cc) and qv_tests (every other *_test.cc).
function(qv_sources_by_name)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(sources ${all})
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz)\\.cc$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  set(integration ${tests})
  list(FILTER tests EXCLUDE REGEX "/integration[a-z0-9_]*_test\\.cc$")
  list(FILTER integration INCLUDE REGEX "/integration[a-z0-9_]*_test\\.cc$")
  set(qv_sources ${sources} PARENT_SCOPE)
  set(qv_tests ${tests} PARENT_SCOPE)
  set(qv_integration_tests ${integration} PARENT_SCOPE)
endfunction()

# Layers, lowest first: a library may depend on its own layer and the ones below, never on a
# higher one (platform <- mux, druvel, varsk, molven <- korvane <- pkg; test helpers and
# benchmarks sit on top). A target's layer comes from the room it is built in, found by its
# name's prefix. scripts/check-includes.py holds the same list for the includes. The Service
# Fabric provider (korvane_extra_service_fabric) is of the korvane layer by its prefix: one of
# the engine's providers, above korvane_provider and below korvane_configuration.
set(QV_LAYER_PREFIXES platform_ varsk_ mux druvel_ molven gen_ korvane_ pkg_ test_ bench_)
set(QV_LAYER_OF_platform_ 0)
set(QV_LAYER_OF_varsk_ 1)
set(QV_LAYER_OF_mux 1)
set(QV_LAYER_OF_druvel_ 1)
set(QV_LAYER_OF_molven 1)
set(QV_LAYER_OF_gen_ 1)
set(QV_LAYER_OF_korvane_ 2)
set(QV_LAYER_OF_pkg_ 3)
set(QV_LAYER_OF_test_ 4)
set(QV_LAYER_OF_bench_ 4)

# The layer of a target or room name (empty for targets outside the rooms: Boost::, OpenSSL::).
function(qv_layer_of name out)
  set(layer "")
  foreach(prefix IN LISTS QV_LAYER_PREFIXES)
    string(LENGTH "${prefix}" n)
    string(SUBSTRING "${name}" 0 ${n} head)
    if(head STREQUAL prefix)
      set(layer ${QV_LAYER_OF_${prefix}})
      break()
    endif()
  endforeach()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

function(qv_check_layers name)
  qv_layer_of(${name} own)
  if(own STREQUAL "")
    return()
  endif()
  foreach(dep IN LISTS ARGN)
    qv_layer_of(${dep} theirs)
    if(NOT theirs STREQUAL "" AND theirs GREATER own)
      message(FATAL_ERROR "${name} may not depend on ${dep}: a library depends only on its own "
                          "layer and the ones below (platform <- mux, druvel, varsk, molven <- "
                          "korvane <- pkg)")
    endif()
  endforeach()
endfunction()

# qv_library(SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [PCH std|asio|none])
# DEPS are public (their headers are part of this library's interface); PRIVATE_DEPS are used
# only by its own sources. A room of headers alone (a settings record with its descriptor)
# names no SOURCES and becomes an interface library of its DEPS.
function(qv_library)
  cmake_parse_arguments(A "" "PCH" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  qv_room_name(name)
  if(NOT A_PCH)
    set(A_PCH std)
  endif()
  qv_check_layers(${name} ${A_DEPS} ${A_PRIVATE_DEPS})
  if(NOT A_SOURCES)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  qv_use_pch(${name} ${A_PCH})
  qv_unity(${name})
endfunction()

# qv_quiet(WARNINGS -Wno-... SOURCES ...): turns g++ warnings off for the named files of the
# calling room only, where the compiler is known to be wrong about them.
function(qv_quiet)
  cmake_parse_arguments(A "" "" "WARNINGS;SOURCES" ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${A_SOURCES} APPEND PROPERTY COMPILE_OPTIONS ${A_WARNINGS})
  endif()
endfunction()
# At -O2 g++ 12 sees some inlined std::string copies run past the string, above any size or onto
# themselves, and tells it under any of these names, whichever is on.
set(QV_STRING_COPY_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                            -Wno-restrict)

# qv_test(SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds] [PCH ...] [WHOLE])
# One executable per room, `<room>_test`. Each test case is its own CTest test so that
# `ctest -j` spreads them; WHOLE registers the executable as one test (for suites that share
# an expensive fixture such as a started peer).
function(qv_test)
  cmake_parse_arguments(A "WHOLE" "PCH;TIMEOUT;NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  qv_room_name(room)
  if(A_NAME)
    set(name ${room}_${A_NAME})
  else()
    set(name ${room}_test)
  endif()
  if(NOT A_PCH)
    set(A_PCH std)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${QV_TEST_TIME_SCALE}")
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  qv_use_pch(${name} ${A_PCH})
  qv_unity(${name})
  if(A_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
                         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         ENVIRONMENT "${QV_TEST_ENVIRONMENT}")
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
                                    ENVIRONMENT "${QV_TEST_ENVIRONMENT}")
  endif()
endfunction()

# qv_fuzz(NAME n SOURCES ... [DEPS ...] CORPUS dir)
# With QV_FUZZ (clang) a libFuzzer binary, whose test replays the corpus (scripts/fuzz.sh fuzzes);
# otherwise the same entry point is driven over the corpus as a regression test, so every build
# checks the corpus. Every fuzz target is listed in qv_fuzz_targets.txt in the build folder.
function(qv_fuzz)
  cmake_parse_arguments(A "" "NAME;CORPUS;PCH" "SOURCES;DEPS" ${ARGN})
  qv_room_name(room)
  set(name ${room}_${A_NAME}_fuzz)
  if(NOT A_PCH)
    set(A_PCH std)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  qv_use_pch(${name} ${A_PCH})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  if(QV_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name} COMMAND ${name} -runs=0 ${corpus})
  else()
    target_link_libraries(${name} PRIVATE test_fuzzdriver)
    add_test(NAME ${name} COMMAND ${name} ${corpus})
  endif()
  file(APPEND ${CMAKE_BINARY_DIR}/qv_fuzz_targets.txt
       "${name} ${CMAKE_CURRENT_BINARY_DIR}/${name} ${corpus}\n")
  math(EXPR timeout "300 * ${QV_TEST_TIME_SCALE}")
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT ${timeout}
                                          ENVIRONMENT "${QV_TEST_ENVIRONMENT}")
endfunction()

# Rewritten at each configure by the qv_fuzz calls.
file(WRITE ${CMAKE_BINARY_DIR}/qv_fuzz_targets.txt "")

# The shared precompiled headers.
file(WRITE ${CMAKE_BINARY_DIR}/qv_pch_dummy.cc "")
add_library(qv_pch_std STATIC ${CMAKE_BINARY_DIR}/qv_pch_dummy.cc)
target_precompile_headers(qv_pch_std PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch_std.h)
target_link_libraries(qv_pch_std PUBLIC fmt::fmt)
add_library(qv_pch_asio STATIC ${CMAKE_BINARY_DIR}/qv_pch_dummy.cc)
target_precompile_headers(qv_pch_asio PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch_asio.h)
target_link_libraries(qv_pch_asio PUBLIC fmt::fmt Boost::headers OpenSSL::SSL)

# The layering check itself, tried on a fixture tree.
add_test(NAME cmake_layering_refuses_upward_dependencies
         COMMAND ${CMAKE_COMMAND} -DBINARY=${CMAKE_BINARY_DIR}/layering-check -P
                 ${CMAKE_SOURCE_DIR}/cmake/CheckLayering.cmake)
# It configures a fixture project: a matter of seconds alone, a minute or more beside a loaded
# build.
set_tests_properties(cmake_layering_refuses_upward_dependencies PROPERTIES LABELS unit TIMEOUT 300)

# The same layers over the includes of every file, and the check tried on planted faults.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(qv_includes ${CMAKE_SOURCE_DIR}/scripts/check-includes.py)
set(qv_includes_fixture ${CMAKE_SOURCE_DIR}/cmake/testdata/includes)
add_test(NAME includes_follow_the_layers COMMAND Python3::Interpreter ${qv_includes}
                                                 ${CMAKE_SOURCE_DIR})
add_test(NAME includes_check_refuses_an_upward_include
         COMMAND Python3::Interpreter ${qv_includes} ${qv_includes_fixture}/upward)
add_test(NAME includes_check_refuses_a_header_cycle
         COMMAND Python3::Interpreter ${qv_includes} ${qv_includes_fixture}/cycle)
add_test(NAME includes_check_refuses_two_way_rooms
         COMMAND Python3::Interpreter ${qv_includes} ${qv_includes_fixture}/oneway)
add_test(NAME includes_check_refuses_a_folders_own_files
         COMMAND Python3::Interpreter ${qv_includes} ${qv_includes_fixture}/ownfiles)
add_test(NAME includes_check_refuses_another_rooms_internal_header
         COMMAND Python3::Interpreter ${qv_includes} ${qv_includes_fixture}/internal)
set_tests_properties(includes_follow_the_layers includes_check_refuses_an_upward_include
                     includes_check_refuses_a_header_cycle includes_check_refuses_two_way_rooms
                     includes_check_refuses_a_folders_own_files
                     includes_check_refuses_another_rooms_internal_header
                     PROPERTIES LABELS unit TIMEOUT 60)
set_tests_properties(includes_check_refuses_an_upward_include PROPERTIES
  PASS_REGULAR_EXPRESSION "platform/low/low.h:4: includes korvane/high/high.h, of the korvane layer, above platform")
set_tests_properties(includes_check_refuses_a_header_cycle PROPERTIES
  PASS_REGULAR_EXPRESSION "headers include each other: platform/a/a.h -> platform/a/b.h -> platform/a/a.h")
set_tests_properties(includes_check_refuses_two_way_rooms PROPERTIES
  PASS_REGULAR_EXPRESSION "korvane/configuration leads to korvane/middlewares, which builds on it: korvane/configuration/configuration.h -> korvane/middlewares/tracing/tracing.h")
# The room's own files, in any folder below it, are not reported.
set_tests_properties(includes_check_refuses_another_rooms_internal_header PROPERTIES
  PASS_REGULAR_EXPRESSION "korvane/router/router.cc:2: includes korvane/server/internal/conn.h, internal to korvane/server"
  FAIL_REGULAR_EXPRESSION "korvane/server/[a-z0-9/_]*[.]cc:")
set_tests_properties(includes_check_refuses_a_folders_own_files PROPERTIES
  PASS_REGULAR_EXPRESSION "korvane/middlewares/tracing leads to korvane/middlewares/[*], which builds on it: korvane/middlewares/tracing/span.h -> korvane/middlewares/chain.h")

# qv_proto_library(NAME target PROTOS a.proto ... [GRPC])
# A static library of the code protoc generates. Proto files are named from the source root
# (import "platform/x/y.proto"), so that two rooms' files never clash in the descriptor pool, and
# the generated headers are included the same way ("platform/x/y.pb.h").
function(qv_proto_library)
  cmake_parse_arguments(A "GRPC" "NAME" "PROTOS" ${ARGN})
  set(sources "")
  foreach(proto IN LISTS A_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outs ${CMAKE_BINARY_DIR}/${stem}.pb.cc ${CMAKE_BINARY_DIR}/${stem}.pb.h)
    set(args --cpp_out=${CMAKE_BINARY_DIR})
    if(A_GRPC)
      list(APPEND outs ${CMAKE_BINARY_DIR}/${stem}.grpc.pb.cc ${CMAKE_BINARY_DIR}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${CMAKE_BINARY_DIR}
           --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(OUTPUT ${outs}
                       COMMAND protobuf::protoc ${args} -I ${CMAKE_SOURCE_DIR} ${abs}
                       DEPENDS ${abs} protobuf::protoc
                       COMMENT "protoc ${rel}" VERBATIM)
    list(FILTER outs INCLUDE REGEX "\\.cc$")
    list(APPEND sources ${outs})
  endforeach()
  add_library(${A_NAME} STATIC ${sources})
  target_link_libraries(${A_NAME} PUBLIC protobuf::libprotobuf)
  if(A_GRPC)
    target_link_libraries(${A_NAME} PUBLIC gRPC::grpc++)
  endif()
endfunction()

# Fuzz targets: a fuzz entry (LLVMFuzzerTestOneInput) built twice.
#  - <name>_replay_test, in every build: a Google Test program that runs the
#    entry over its seed and regression folders (FuzzReplay.cpp), so that what
#    fuzzing once found stays mended in the normal and sanitizer builds.
#  - <name>, with -DQELM_FUZZ=ON and clang: the libFuzzer program, linked with
#    the instrumented copies of the code under test, run by ctest (label
#    "fuzz") for SECONDS from a corpus folder in the build tree, the seeds and
#    the regressions.
#
# qelm_fuzz_target(<name> SOURCES <entry sources>
#                  LIBRARIES <libraries of the replay test>
#                  FUZZ_LIBRARIES <instrumented libraries of the fuzz program>
#                  SEEDS <folders> [REGRESSIONS <folder>] SECONDS <n>
#                  [DEFINITIONS <compile definitions>] [DEPENDS <targets>]
#                  [ENVIRONMENT <variables>] [TEST_PREFIX <prefix>])
# The replay program and the helpers the entries share live beside the certificate target.
set(QELM_FUZZ_SHARED_DIR ${CMAKE_CURRENT_LIST_DIR}/../tests/cert/fuzz)
set(QELM_FUZZ_REPLAY_SOURCE ${QELM_FUZZ_SHARED_DIR}/FuzzReplay.cpp)

function(qelm_fuzz_target name)
  cmake_parse_arguments(F "" "REGRESSIONS;SECONDS;TEST_PREFIX"
                        "SOURCES;LIBRARIES;FUZZ_LIBRARIES;SEEDS;DEFINITIONS;DEPENDS;ENVIRONMENT"
                        ${ARGN})
  set(replay_dirs ${F_SEEDS})
  if(F_REGRESSIONS AND EXISTS ${F_REGRESSIONS})
    list(APPEND replay_dirs ${F_REGRESSIONS})
  endif()
  string(REPLACE ";" "\;" replay_list "${replay_dirs}")

  add_executable(${name}_replay_test ${F_SOURCES} ${QELM_FUZZ_REPLAY_SOURCE})
  target_compile_definitions(${name}_replay_test PRIVATE ${F_DEFINITIONS}
                             "FUZZ_REPLAY_DIRS=\"${replay_list}\"")
  target_include_directories(${name}_replay_test PRIVATE ${QELM_FUZZ_SHARED_DIR})
  target_link_libraries(${name}_replay_test PRIVATE ${F_LIBRARIES} GTest::gtest_main)
  if(F_DEPENDS)
    add_dependencies(${name}_replay_test ${F_DEPENDS})
  endif()
  qelm_warnings(${name}_replay_test)
  # One case, added as a plain test: a discovered test keeps only the first
  # entry of an ENVIRONMENT list, and these need all of theirs before main.
  add_test(NAME ${F_TEST_PREFIX}FuzzReplay.SeedsAndFoundInputsWholeAndCut
           COMMAND ${name}_replay_test)
  set_tests_properties(${F_TEST_PREFIX}FuzzReplay.SeedsAndFoundInputsWholeAndCut PROPERTIES
                       ENVIRONMENT "${F_ENVIRONMENT}" TIMEOUT 300)

  if(NOT QELM_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(WARNING "QELM_FUZZ needs clang; the fuzz target ${name} is not built")
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_definitions(${name} PRIVATE ${F_DEFINITIONS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  target_include_directories(${name} PRIVATE ${QELM_FUZZ_SHARED_DIR})
  target_link_libraries(${name} PRIVATE ${F_FUZZ_LIBRARIES})
  if(F_DEPENDS)
    add_dependencies(${name} ${F_DEPENDS})
  endif()
  qelm_warnings(${name})
  # libFuzzer adds what it finds to the first folder, one in the build tree;
  # it starts from the seeds and the inputs found before.
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  string(REPLACE ";" "' '" seed_args "${replay_dirs}")
  add_test(NAME ${name}
           COMMAND sh -c "mkdir -p '${corpus}' && exec '$<TARGET_FILE:${name}>' -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=512 -print_final_stats=1 '${corpus}' '${seed_args}'")
  math(EXPR timeout "${F_SECONDS} * 2 + 60")
  # OpenSSL's key decoders allocate and free about a megabyte for each
  # certificate parsed; AddressSanitizer's default quarantine of 256 MB of
  # freed memory, with the allocator's caches, held such a target at 520 MB.
  # 16 MB still holds the frees of the last several inputs, where a use after
  # free would come from; the RSS limit catches real growth.
  set_tests_properties(${name} PROPERTIES LABELS "fuzz;nosan" TIMEOUT ${timeout}
                       ENVIRONMENT "ASAN_OPTIONS=quarantine_size_mb=16;${F_ENVIRONMENT}")
endfunction()

# The fuzz harnesses (fuzz/): built with clang and libFuzzer by fuzz_build,
# then each run for a bounded time (QBWEB_FUZZ_SECONDS, 60 s in CI). A host
# build only: the harnesses run on the build machine.
if(NOT CMAKE_CROSSCOMPILING)
  set(QBWEB_FUZZ_DIR ${qbweb_SOURCE_DIR}/fuzz)
  set(QBWEB_FUZZ_BUILD ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME fuzz_build COMMAND bash ${QBWEB_FUZZ_DIR}/build.sh ${QBWEB_FUZZ_BUILD})
  set_tests_properties(fuzz_build PROPERTIES
    FIXTURES_SETUP qbweb_fuzzers LABELS "fuzz;heavy" SKIP_RETURN_CODE 77 TIMEOUT 900)
  foreach(harness head_fields decode filter)
    add_test(NAME fuzz_${harness}
             COMMAND bash ${QBWEB_FUZZ_DIR}/run.sh ${QBWEB_FUZZ_BUILD} ${harness})
    # One fuzzer at a time: each keeps a core busy for its whole run, and
    # the tests beside it wait on real time.
    set_tests_properties(fuzz_${harness} PROPERTIES
      FIXTURES_REQUIRED qbweb_fuzzers RESOURCE_LOCK qbweb_fuzzing
      LABELS "fuzz;heavy" SKIP_RETURN_CODE 77 TIMEOUT 900)
  endforeach()
endif()

# The fuzz harnesses (fuzz/): built with clang and libFuzzer by fuzz_build,
# then each run for a bounded time (QBWEB_FUZZ_SECONDS, 60 s in CI). A host
# build only: the harnesses run on the build machine.
if(NOT CMAKE_CROSSCOMPILING)
  set(QBWEB_FUZZ_DIR ${qbweb_SOURCE_DIR}/fuzz)
  set(QBWEB_FUZZ_BUILD ${CMAKE_BINARY_DIR}/fuzz)
  # The harnesses are built over the server as this build has it; with the
  # web interface option only the filter's runs, since the head-field and
  # request-line code is the same in both builds.
  if(QBWEB_WEB_UI)
    set(QBWEB_FUZZ_OPTION -DQBWEB_WEB_UI=ON)
    set(QBWEB_FUZZ_HARNESSES filter)
  else()
    set(QBWEB_FUZZ_OPTION -DQBWEB_WEB_UI=OFF)
    set(QBWEB_FUZZ_HARNESSES head_fields decode filter credentials signin)
  endif()
  add_test(NAME fuzz_build
           COMMAND bash ${QBWEB_FUZZ_DIR}/build.sh ${QBWEB_FUZZ_BUILD} ${QBWEB_FUZZ_OPTION})
  set_tests_properties(fuzz_build PROPERTIES
    FIXTURES_SETUP qbweb_fuzzers LABELS "fuzz;heavy" SKIP_RETURN_CODE 77 TIMEOUT 900)
  foreach(harness IN LISTS QBWEB_FUZZ_HARNESSES)
    add_test(NAME fuzz_${harness}
             COMMAND bash ${QBWEB_FUZZ_DIR}/run.sh ${QBWEB_FUZZ_BUILD} ${harness})
    # One fuzzer at a time: each keeps a core busy for its whole run, and
    # the tests beside it wait on real time.
    set_tests_properties(fuzz_${harness} PROPERTIES
      FIXTURES_REQUIRED qbweb_fuzzers RESOURCE_LOCK qbweb_fuzzing
      LABELS "fuzz;heavy" SKIP_RETURN_CODE 77 TIMEOUT 900)
  endforeach()
endif()

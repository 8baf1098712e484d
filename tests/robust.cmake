# Robustness: the end-to-end suite once more under valgrind's memcheck, and
# the attack-and-soak run. Host builds only: valgrind does not run an
# emulated binary.
if(NOT CMAKE_CROSSCOMPILING)
  qbweb_add_e2e(NAME e2e_valgrind SCRIPT valgrind_suite.py LABELS valgrind heavy TIMEOUT 1800)
  set_property(TEST e2e_valgrind APPEND PROPERTY ENVIRONMENT
               "QBWEB_VALGRIND_LOGS=${CMAKE_BINARY_DIR}/valgrind-logs")
endif()

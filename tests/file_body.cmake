# File bodies by sendfile, and read and sent in pieces where the kernel
# refuses sendfile. A stand-in for sendfile (tools/sendfile_refuse.cpp)
# makes the refusal happen: linked into the unit tests, and preloaded into
# the real binary by the end-to-end test. It is never built with the
# sanitizers: preloaded, it would come before their runtime.
target_sources(qbweb_unit_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tools/sendfile_refuse.cpp)
add_library(qbweb_sendfile_refuse MODULE tools/sendfile_refuse.cpp)
set_target_properties(qbweb_sendfile_refuse PROPERTIES
  COMPILE_OPTIONS "-Wall;-Wextra;-Wpedantic;-Werror;-fno-exceptions;-fno-rtti"
  LINK_OPTIONS "-Wl,--as-needed")
qbweb_add_e2e(NAME e2e_file_body SCRIPT file_body.py TIMEOUT 300)
set_property(TEST e2e_file_body APPEND PROPERTY ENVIRONMENT
             "QBWEB_SENDFILE_SHIM=$<TARGET_FILE:qbweb_sendfile_refuse>")

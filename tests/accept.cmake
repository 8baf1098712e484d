# Accept failures: the descriptor limit reached, and a stand-in for accept
# (tools/accept_refuse.cpp) preloaded into the real binary to make it fail
# with ENFILE or ENOBUFS. The stand-in is never built with the sanitizers:
# preloaded, it would come before their runtime.
add_library(qbweb_accept_refuse MODULE tools/accept_refuse.cpp)
set_target_properties(qbweb_accept_refuse PROPERTIES
  COMPILE_OPTIONS "-Wall;-Wextra;-Wpedantic;-Werror;-fno-exceptions;-fno-rtti"
  LINK_OPTIONS "-Wl,--as-needed")
target_link_libraries(qbweb_accept_refuse PRIVATE ${CMAKE_DL_LIBS})
qbweb_add_e2e(NAME e2e_accept_failure SCRIPT accept_failure.py LABELS slow TIMEOUT 300)
set_property(TEST e2e_accept_failure APPEND PROPERTY ENVIRONMENT
             "QBWEB_ACCEPT_SHIM=$<TARGET_FILE:qbweb_accept_refuse>")

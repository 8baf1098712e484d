# One dual-stack listening socket: IPv6 and IPv4 clients get the same bytes,
# a port held on either family fails the bind, and where the kernel has no
# IPv6 the server falls back to IPv4. The fallback is shown with a shim
# preloaded into the server that makes socket(AF_INET6, ...) fail; it is
# built with the project's compiler, so a dynamic cross build preloads its
# own copy under the emulator.
enable_language(C)
add_library(qbweb_no_ipv6 MODULE tools/no_ipv6.c)
target_compile_options(qbweb_no_ipv6 PRIVATE -Wall -Wextra -Wpedantic -Werror)
target_link_libraries(qbweb_no_ipv6 PRIVATE ${CMAKE_DL_LIBS})
qbweb_add_e2e(NAME e2e_dual_stack SCRIPT dual_stack.py TIMEOUT 300)
set_property(TEST e2e_dual_stack APPEND PROPERTY ENVIRONMENT
             "QBWEB_NO_IPV6=$<TARGET_FILE:qbweb_no_ipv6>")

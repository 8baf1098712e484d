# One dual-stack listening socket: IPv6 and IPv4 clients get the same bytes,
# a port held on either family fails the bind, and where the kernel has no
# IPv6 the server falls back to IPv4, shown with the shim qbweb_no_ipv6
# (tests/CMakeLists.txt).
qbweb_add_e2e(NAME e2e_dual_stack SCRIPT dual_stack.py TIMEOUT 300)

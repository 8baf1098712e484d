# Accept failures: the descriptor limit reached, and the stand-in for accept
# (tools/accept_refuse.cpp, QBWEB_ACCEPT_SHIM) preloaded into the real binary
# to make it fail with ENFILE or ENOBUFS.
qbweb_add_e2e(NAME e2e_accept_failure SCRIPT accept_failure.py LABELS slow TIMEOUT 300)

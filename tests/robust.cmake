# Robustness: the end-to-end suite once more under valgrind's memcheck, and
# the attack-and-soak run (QBWEB_SOAK_SECONDS, 90 s in CI), alone on the
# machine since it measures the server's memory and descriptors. Host builds
# only: valgrind does not run an emulated binary, and the soak run reads the
# server's own /proc entries.
if(NOT CMAKE_CROSSCOMPILING)
  qbweb_add_e2e(NAME e2e_valgrind SCRIPT valgrind_suite.py LABELS valgrind heavy TIMEOUT 1800)
  set_property(TEST e2e_valgrind APPEND PROPERTY ENVIRONMENT
               "QBWEB_VALGRIND_LOGS=${CMAKE_BINARY_DIR}/valgrind-logs"
               "QBWEB_SIGNIN_BINARY=$<TARGET_FILE:qbweb_signin>")
  qbweb_add_e2e(NAME e2e_soak SCRIPT soak.py LABELS soak heavy TIMEOUT 900 RUN_SERIAL)
endif()
# Replies reach their client whole when the client sent more than the
# server reads.
qbweb_add_e2e(NAME e2e_reply_whole SCRIPT reply_whole.py TIMEOUT 300)
# Connections whose client may still be sending linger after the reply, so
# that the reply arrives whole; every other one closes with no extra call.
qbweb_add_e2e(NAME e2e_linger SCRIPT linger.py LABELS slow TIMEOUT 600)
# Twelve slow senders hold every slot (the idle time is global), and the
# firewall rule of the documented limits (docs/behaviour.md) keeps slots for other addresses.
qbweb_add_e2e(NAME e2e_slow_senders SCRIPT slow_senders.py LABELS slow TIMEOUT 600)
# One host cannot lock the others out: on a LAN in a network namespace,
# the slots held by one host (silent, dribbling, slowhttptest's slow heads,
# bodies and reads) leave room for another host's client.
qbweb_add_e2e(NAME e2e_fair_share SCRIPT fair_share.py LABELS slow TIMEOUT 600)

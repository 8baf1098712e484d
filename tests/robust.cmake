# Robustness: the end-to-end suite once more under valgrind's memcheck, and
# the attack-and-soak run (QBWEB_SOAK_SECONDS, 90 s in CI), alone on the
# machine since it measures the server's memory and descriptors. Host builds
# only: valgrind does not run an emulated binary, and the soak run reads the
# server's own /proc entries.
if(NOT CMAKE_CROSSCOMPILING)
  qbweb_add_e2e(NAME e2e_valgrind SCRIPT valgrind_suite.py LABELS valgrind heavy TIMEOUT 1800)
  set_property(TEST e2e_valgrind APPEND PROPERTY ENVIRONMENT
               "QBWEB_VALGRIND_LOGS=${CMAKE_BINARY_DIR}/valgrind-logs")
  # The shim that the dual-stack script preloads (tests/ipv6.cmake).
  set_property(TEST e2e_valgrind APPEND PROPERTY ENVIRONMENT
               "QBWEB_NO_IPV6=$<TARGET_FILE:qbweb_no_ipv6>")
  # The sendfile stand-in that the file-body script preloads (tests/file_body.cmake).
  set_property(TEST e2e_valgrind APPEND PROPERTY ENVIRONMENT
               "QBWEB_SENDFILE_SHIM=$<TARGET_FILE:qbweb_sendfile_refuse>")
  # The chip stand-in and the server of its lines (tests/gpio_cdev.cmake).
  set_property(TEST e2e_valgrind APPEND PROPERTY ENVIRONMENT
               "QBWEB_GPIOCHIP_SHIM=$<TARGET_FILE:qbweb_gpiochip_standin>"
               "QBWEB_GPIO_LINES_BINARY=$<TARGET_FILE:qbweb_gpio_lines>")
  qbweb_add_e2e(NAME e2e_soak SCRIPT soak.py LABELS soak heavy TIMEOUT 900 RUN_SERIAL)
endif()
# Replies reach their client whole when the client sent more than the
# server reads.
qbweb_add_e2e(NAME e2e_reply_whole SCRIPT reply_whole.py TIMEOUT 300)
# Connections whose client may still be sending linger after the reply, so
# that the reply arrives whole; every other one closes with no extra call.
qbweb_add_e2e(NAME e2e_linger SCRIPT linger.py LABELS slow TIMEOUT 600)
# Twelve slow senders hold every slot (the idle time is global), and the
# firewall rule of the README's limits keeps slots for other addresses.
qbweb_add_e2e(NAME e2e_slow_senders SCRIPT slow_senders.py LABELS slow TIMEOUT 600)

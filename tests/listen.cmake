# The addresses to listen on: the server built to take them from
# QBWEB_LISTEN (qbweb_listen), a table of lists, the refusals at start, and
# a LAN address bound in a network namespace.
qbweb_add_e2e(NAME e2e_listen_address SCRIPT listen_address.py TIMEOUT 300)
# Whether the server as built takes the choice too (on unless turned off).
set(QBWEB_LISTEN_CHOICE_TEXT 0)
if(QBWEB_LISTEN_CHOICE OR NOT QBWEB_LISTEN STREQUAL "")
  set(QBWEB_LISTEN_CHOICE_TEXT 1)
endif()
set_property(TEST e2e_listen_address APPEND PROPERTY ENVIRONMENT
             "QBWEB_LISTEN_CHOICE_BUILD=${QBWEB_LISTEN_CHOICE_TEXT}")

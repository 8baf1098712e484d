# The addresses to listen on: the server built to take them from
# QBWEB_LISTEN (qbweb_listen), a table of lists, the refusals at start, and
# a LAN address bound in a network namespace.
qbweb_add_e2e(NAME e2e_listen_address SCRIPT listen_address.py TIMEOUT 300)

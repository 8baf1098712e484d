# The system log: the server built with the access log and with its log
# socket at the relative path qbweb-log, so that each test binds a datagram
# socket of its own there in the folder it starts the server in, and its
# credentials file at qbweb-users beside it. The default binary's refusal of
# a missing document root is checked there too.
qbweb_add_core(qbweb_core_logged ACCESS_LOG)
qbweb_add_server(qbweb_logged qbweb_core_logged AUTH_FILE "qbweb-users" LOG_SOCKET "qbweb-log")
qbweb_add_e2e(NAME e2e_log SCRIPT log.py LABELS log TIMEOUT 300)
set_property(TEST e2e_log APPEND PROPERTY ENVIRONMENT
             "QBWEB_LOGGED_BINARY=$<TARGET_FILE:qbweb_logged>")

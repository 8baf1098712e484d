# The real binary's command line: the usage line and its exit status, the
# bind failure line, and the forms of the port argument.
qbweb_add_e2e(NAME cli SCRIPT test_cli.py LABELS cli TIMEOUT 300)

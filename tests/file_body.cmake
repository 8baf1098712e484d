# File bodies by sendfile, and read and sent in pieces where the kernel
# refuses sendfile: the stand-in for sendfile (qbweb_sendfile_refuse, in
# tests/CMakeLists.txt) makes the refusal happen.
qbweb_add_e2e(NAME e2e_file_body SCRIPT file_body.py TIMEOUT 300)

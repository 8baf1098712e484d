# The usage examples of docs/usage.md (curl, wget, Python, Node.js, and the
# worked example of a new device function built from a copy of the
# sources), run against the server as the text shows them; the README's own
# commands and the links between the documents.
qbweb_add_e2e(NAME readme_examples SCRIPT readme.py LABELS readme TIMEOUT 900)
# The sign-in page's examples run against the sign-in build of the server
# (tests/signin.cmake), which reads its credentials from the folder it
# starts in.
set_property(TEST readme_examples APPEND PROPERTY ENVIRONMENT
             "QBWEB_SIGNIN_BINARY=$<TARGET_FILE:qbweb_signin>")
# The README's first command where GoogleTest is hidden (a private mount
# namespace): it builds everything else and starts the server.
qbweb_add_e2e(NAME readme_first_command SCRIPT first_command.py LABELS readme TIMEOUT 1200)

# The usage examples of docs/usage.md (curl, wget, Python, Node.js, and the
# worked example of a new device function built from a copy of the
# sources), run against the server as the text shows them; the README's own
# commands and the links between the documents.
qbweb_add_e2e(NAME readme_examples SCRIPT readme.py LABELS readme TIMEOUT 900)

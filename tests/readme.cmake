# The README's usage examples (curl, wget, Python, and the worked example of
# a new device function built from a copy of the sources), run against the
# server as the README shows them.
qbweb_add_e2e(NAME readme_examples SCRIPT readme.py LABELS readme TIMEOUT 900)

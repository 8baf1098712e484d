# The table of the suite's parts above and its guard, on a copy of the
# tree configured for each case: a part out of step with the table stops
# the configure, and each build takes in the parts marked for it.
qbweb_add_e2e(NAME test_parts SCRIPT test_parts.py LABELS build TIMEOUT 300)

# The product code's layout against .clang-format (scripts/format-check.sh),
# and the check itself on a copy of that code: it passes on the copy as it
# is and fails, naming the file, once a line is indented otherwise.
add_test(NAME format_check COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../scripts/format-check.sh)
set_tests_properties(format_check PROPERTIES LABELS format SKIP_RETURN_CODE 77 TIMEOUT 120)
qbweb_add_e2e(NAME format_check_drift SCRIPT format_drift.py LABELS format TIMEOUT 300)

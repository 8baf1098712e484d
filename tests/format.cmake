# The product code's layout against .clang-format (scripts/format-check.sh).
add_test(NAME format_check COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../scripts/format-check.sh)
set_tests_properties(format_check PROPERTIES LABELS format SKIP_RETURN_CODE 77 TIMEOUT 120)

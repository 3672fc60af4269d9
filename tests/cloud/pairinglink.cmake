# The pairing link the browser opens, and the desktop entry that makes the desktop hand it to us.
tavi_test(tst_pairinglink SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pairinglink.cpp LIBS tavi_account)

# The shipped desktop entry passes desktop-file-validate with nothing to report (skipped
# when the tool is not installed).
add_test(NAME desktop_entry_valid
  COMMAND sh -c "command -v desktop-file-validate >/dev/null || exit 77; report=$(desktop-file-validate \"$1\" 2>&1); status=$?; printf '%s' \"$report\"; [ $status -eq 0 ] && [ -z \"$report\" ]"
    sh ${PROJECT_SOURCE_DIR}/resources/tavi-quil.desktop)
set_tests_properties(desktop_entry_valid PROPERTIES LABELS unit SKIP_RETURN_CODE 77)

# Registering the link handler for the current user, in a scratch home.
add_test(NAME register_url_handler
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/register-url-handler-test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(register_url_handler PROPERTIES LABELS unit)

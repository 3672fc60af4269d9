# Connecting and disconnecting the account, the pairing link, notification permission and
# clicks, against the fake service and an in-memory keychain.
tavi_test(tst_shell_account SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_account.cpp ${CMAKE_CURRENT_LIST_DIR}/ShellTesting.h
  LIBS tavi_shell tavi_fakes tavi_fake_service)

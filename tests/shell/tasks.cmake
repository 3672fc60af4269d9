# The controller's task road: hand-over with a frozen body, refresh, the 20-second poll,
# the event feed with its notifications, and the approval and cancel commands, all against
# the fake service on loopback.
tavi_test(tst_shell_tasksync SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_tasksync.cpp ${CMAKE_CURRENT_LIST_DIR}/ShellTesting.h
  LIBS tavi_app tavi_fakes tavi_fake_service)

# The application's wiring of synced mail: the chat page's "邮箱与工具", the alerts over the
# chat's window, the checked link opener and the mail menu, against the fake service.
tavi_test(tst_shell_chatmailwiring SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_chatmailwiring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ShellTesting.h ${CMAKE_CURRENT_LIST_DIR}/LoopbackAccount.h LIBS tavi_app tavi_fakes tavi_fake_service)

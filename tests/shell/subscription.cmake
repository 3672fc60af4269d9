# The subscription page and the chat below its page, as the application carries them, against
# the fake service and an in-memory keychain.
tavi_test(tst_shell_subscriptionpage SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_subscriptionpage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ShellTesting.h ${CMAKE_CURRENT_LIST_DIR}/LoopbackAccount.h LIBS tavi_app tavi_fakes tavi_fake_service)
tavi_test(tst_shell_chatwiring SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_chatwiring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ShellTesting.h ${CMAKE_CURRENT_LIST_DIR}/LoopbackAccount.h LIBS tavi_app tavi_fakes tavi_fake_service)

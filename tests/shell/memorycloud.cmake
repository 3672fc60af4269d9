# The cloud memory through the controller and the task sync against the fake service on
# loopback: consent, a transcript, a summary and a review done, a question, stop.
tavi_test(tst_shell_memorycloudflow SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_memorycloudflow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ShellTesting.h LIBS tavi_app tavi_fakes tavi_fake_service)

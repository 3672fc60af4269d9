# Live memory in the application: its page, the tray and sidebar following the recorder,
# quitting, and the repair of interrupted transcriptions at launch.
tavi_test(tst_shell_memorycontroller SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_memorycontroller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ShellTesting.h LIBS tavi_app tavi_fakes)

# Capturing the user's text field and writing into it, over fakes of the desktop.
tavi_test(tst_accessibilitybridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_accessibilitybridge.cpp
  LIBS tavi_voice tavi_fakes)

# Offsets between the accessibility service's characters and UTF-16.
tavi_test(tst_characteroffsets SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_characteroffsets.cpp LIBS tavi_platform)

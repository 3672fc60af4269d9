# Global hot keys: the controller over the fake keyboard, and the X11 backend against a
# private Xvfb, driven through the XTest extension.
tavi_test(tst_hotkeycontroller SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_hotkeycontroller.cpp
  LIBS tavi_voice tavi_fakes)

# What the backend says where there is no X11 display to take keys from.
tavi_test(tst_xcbhotkeys_unavailable SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_xcbhotkeys_unavailable.cpp
  LIBS tavi_voice tavi_platform_linux)

pkg_check_modules(HOTKEY_TEST_XCB REQUIRED IMPORTED_TARGET xcb xcb-xtest xcb-keysyms)
add_executable(tst_xcbhotkeys ${CMAKE_CURRENT_LIST_DIR}/tst_xcbhotkeys.cpp)
target_link_libraries(tst_xcbhotkeys PRIVATE Qt6::Test tavi_voice tavi_platform_linux PkgConfig::HOTKEY_TEST_XCB)
add_test(NAME tst_xcbhotkeys COMMAND ${CMAKE_CURRENT_LIST_DIR}/private-x-server.sh $<TARGET_FILE:tst_xcbhotkeys>)
set_tests_properties(tst_xcbhotkeys PROPERTIES LABELS e2e
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")

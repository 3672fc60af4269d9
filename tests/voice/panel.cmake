# The floating input panel over a pretend controller and a store in a temporary folder.
tavi_test(tst_quilpanel SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_quilpanel.cpp
  LIBS tavi_voice tavi_kit)

# The panel's window on a private desktop (Xvfb and Openbox): shown without the focus, on
# every desktop, placed above the bottom of the screen, focusable after a click.
pkg_check_modules(PANEL_TEST_XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(tst_quilpanel_e2e ${CMAKE_CURRENT_LIST_DIR}/tst_quilpanel_e2e.cpp)
target_link_libraries(tst_quilpanel_e2e PRIVATE Qt6::Test tavi_voice tavi_kit PkgConfig::PANEL_TEST_XCB)
add_test(NAME tst_quilpanel_e2e_desktop
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/private-desktop.sh $<TARGET_FILE:tst_quilpanel_e2e>)
set_tests_properties(tst_quilpanel_e2e_desktop PROPERTIES LABELS e2e
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;LC_ALL=C.UTF-8")

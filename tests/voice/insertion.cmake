# Capturing the user's text field and writing into it, over fakes of the desktop.
tavi_test(tst_accessibilitybridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_accessibilitybridge.cpp
  LIBS tavi_voice tavi_fakes)

# Offsets between the accessibility service's characters and UTF-16.
tavi_test(tst_characteroffsets SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_characteroffsets.cpp LIBS tavi_platform_linux)

# What the real backends say where there is no desktop to reach.
tavi_test(tst_insertion_unavailable SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_insertion_unavailable.cpp
  LIBS tavi_voice tavi_fakes tavi_platform_linux)

# Against real applications on a private desktop: Xvfb, Openbox, a D-Bus session and the
# accessibility bus, with a Qt and a GTK application of our own holding the fields.
add_executable(tavi-qt-fields ${CMAKE_CURRENT_LIST_DIR}/apps/qt-fields.cpp)
target_link_libraries(tavi-qt-fields PRIVATE Qt6::Widgets)
add_executable(tst_insertion_e2e ${CMAKE_CURRENT_LIST_DIR}/tst_insertion_e2e.cpp)
pkg_check_modules(INSERTION_TEST_XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(tst_insertion_e2e PRIVATE Qt6::Test tavi_voice tavi_platform_linux PkgConfig::INSERTION_TEST_XCB)
target_compile_definitions(tst_insertion_e2e PRIVATE
  QT_FIELDS_APP="$<TARGET_FILE:tavi-qt-fields>" GTK_FIELDS_APP="${CMAKE_CURRENT_LIST_DIR}/apps/gtk-fields.py")
add_dependencies(tst_insertion_e2e tavi-qt-fields)
add_test(NAME tst_insertion_e2e_desktop
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/private-desktop.sh $<TARGET_FILE:tst_insertion_e2e>)
set_tests_properties(tst_insertion_e2e_desktop PROPERTIES LABELS e2e
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;LC_ALL=C.UTF-8")

# Application names from the desktop entries.
tavi_test(tst_desktopentries SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_desktopentries.cpp LIBS tavi_platform_linux)

# Telling a running application from one that quit, whose process id may be reused.
tavi_test(tst_processidentity SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_processidentity.cpp LIBS tavi_platform_linux)

# The whole road on a private desktop: the real global keys, PocketSphinx hearing a recording
# played as the microphone, and the accessibility bus writing into a Qt application's field.
pkg_check_modules(INPUT_TEST_XCB REQUIRED IMPORTED_TARGET xcb xcb-xtest xcb-keysyms)
add_executable(tst_input_e2e ${CMAKE_CURRENT_LIST_DIR}/tst_input_e2e.cpp)
target_link_libraries(tst_input_e2e PRIVATE Qt6::Test tavi_app tavi_fakes tavi_platform_linux PkgConfig::INPUT_TEST_XCB)
target_include_directories(tst_input_e2e PRIVATE ${PROJECT_SOURCE_DIR}/tests/voice)
target_compile_definitions(tst_input_e2e PRIVATE QT_FIELDS_APP="$<TARGET_FILE:tavi-qt-fields>"
  GTK_FIELDS_APP="${PROJECT_SOURCE_DIR}/tests/voice/apps/gtk-fields.py")
add_dependencies(tst_input_e2e tavi-qt-fields)
add_test(NAME tst_input_e2e_desktop
  COMMAND ${PROJECT_SOURCE_DIR}/tests/voice/private-desktop.sh $<TARGET_FILE:tst_input_e2e>)
set_tests_properties(tst_input_e2e_desktop PROPERTIES LABELS e2e TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;LC_ALL=C.UTF-8")

# The chat's dictation through the input panel and back into the chat's draft, over the
# pretend desktop and the fake service on loopback.
tavi_test(tst_shell_chatdictation SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_chatdictation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ShellTesting.h ${CMAKE_CURRENT_LIST_DIR}/LoopbackAccount.h LIBS tavi_app tavi_fakes tavi_fake_service)

# The account in the application: its drop ending the input session, a pairing bringing the
# tasks in, notification permission and clicks, against the fake service and an in-memory
# keychain.
tavi_test(tst_shell_account SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_account.cpp ${CMAKE_CURRENT_LIST_DIR}/ShellTesting.h
  LIBS tavi_app tavi_fakes tavi_fake_service)

# A click delivered by a notification server of our own on a private session bus, through the
# real notification backend.
add_executable(tst_shell_notificationclick_e2e ${CMAKE_CURRENT_LIST_DIR}/tst_notificationclick_e2e.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ShellTesting.h)
target_link_libraries(tst_shell_notificationclick_e2e PRIVATE Qt6::Test Qt6::DBus tavi_app tavi_fakes tavi_platform_linux)
target_compile_definitions(tst_shell_notificationclick_e2e PRIVATE
  FAKE_NOTIFICATION_SERVER="$<TARGET_FILE:fake_notification_server>")
add_dependencies(tst_shell_notificationclick_e2e fake_notification_server)
add_test(NAME tst_shell_notificationclick_e2e
  COMMAND ${PROJECT_SOURCE_DIR}/tests/platform/private-notification-session.sh
    $<TARGET_FILE:tst_shell_notificationclick_e2e>)
set_tests_properties(tst_shell_notificationclick_e2e PROPERTIES LABELS e2e
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")

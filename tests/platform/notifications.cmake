# The notification backend against a notification server of our own on a private session
# bus, and on a machine without a session bus.

add_executable(fake_notification_server ${CMAKE_CURRENT_LIST_DIR}/fake_notification_server.cpp)
target_link_libraries(fake_notification_server PRIVATE Qt6::Core Qt6::DBus)

add_executable(tst_dbusnotifications ${CMAKE_CURRENT_LIST_DIR}/tst_dbusnotifications.cpp ${CMAKE_CURRENT_LIST_DIR}/NotificationServerProcess.h)
target_link_libraries(tst_dbusnotifications PRIVATE Qt6::Test Qt6::DBus tavi_platform_linux)
target_compile_definitions(tst_dbusnotifications PRIVATE
  FAKE_NOTIFICATION_SERVER="$<TARGET_FILE:fake_notification_server>")
add_dependencies(tst_dbusnotifications fake_notification_server)

add_test(NAME tst_dbusnotifications
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/private-notification-session.sh $<TARGET_FILE:tst_dbusnotifications>)
set_tests_properties(tst_dbusnotifications PROPERTIES LABELS e2e
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")

add_test(NAME tst_dbusnotifications_no_bus COMMAND tst_dbusnotifications withoutSessionBus)
set_tests_properties(tst_dbusnotifications_no_bus PROPERTIES LABELS e2e
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus;DISPLAY=")

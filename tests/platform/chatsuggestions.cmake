# The chat's suggestion notifications through the notification backend, against the fake
# notification server on a private session bus.

add_executable(tst_chatsuggestions_dbus ${CMAKE_CURRENT_LIST_DIR}/tst_chatsuggestions_dbus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NotificationServerProcess.h)
target_include_directories(tst_chatsuggestions_dbus PRIVATE ${CMAKE_SOURCE_DIR}/tests/chat)
target_link_libraries(tst_chatsuggestions_dbus PRIVATE Qt6::Test Qt6::DBus tavi_chat tavi_fake_service tavi_platform_linux)
target_compile_definitions(tst_chatsuggestions_dbus PRIVATE
  FAKE_NOTIFICATION_SERVER="$<TARGET_FILE:fake_notification_server>")
add_dependencies(tst_chatsuggestions_dbus fake_notification_server)

add_test(NAME tst_chatsuggestions_dbus
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/private-notification-session.sh $<TARGET_FILE:tst_chatsuggestions_dbus>)
set_tests_properties(tst_chatsuggestions_dbus PROPERTIES LABELS e2e
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")

# The keychain backend against the real Secret Service. Every case runs headless in a
# throwaway home; those that need a bus or a keyring daemon start a private one through
# private-keychain-session.sh, so the user's own keyring is never touched.
pkg_check_modules(KEYCHAIN_TEST_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
set(keychain_session ${CMAKE_CURRENT_LIST_DIR}/private-keychain-session.sh)

# Run directly it covers a machine with no session bus; the other situations run the
# same cases inside a private session.
tavi_test(tst_keychain_unavailable SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_keychain_unavailable.cpp
  LIBS tavi_cloud tavi_platform_linux tavi_fakes LABEL e2e)
target_link_libraries(tst_keychain_unavailable PRIVATE PkgConfig::KEYCHAIN_TEST_LIBSECRET)
foreach(situation "no-service;withoutSecretService" "no-login;withoutDefaultCollection")
  list(GET situation 0 mode)
  list(GET situation 1 function)
  add_test(NAME tst_keychain_unavailable_${mode}
    COMMAND ${keychain_session} ${mode} $<TARGET_FILE:tst_keychain_unavailable> ${function})
  set_tests_properties(tst_keychain_unavailable_${mode} PROPERTIES LABELS e2e
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")
endforeach()

add_test(NAME tst_keychain_unavailable_no-service-watch
  COMMAND ${keychain_session} no-service $<TARGET_FILE:tst_keychain_unavailable> missingServiceIsNotAskedAgainUntilItAppears)
set_tests_properties(tst_keychain_unavailable_no-service-watch PROPERTIES LABELS e2e
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")

# Needs the private keyring for all its cases, so it is registered by hand rather than
# through tavi_test, whose bare registration would only skip.
add_executable(tst_libsecretstore ${CMAKE_CURRENT_LIST_DIR}/tst_libsecretstore.cpp ${CMAKE_CURRENT_LIST_DIR}/KeyringProbe.h)
target_link_libraries(tst_libsecretstore PRIVATE Qt6::Test tavi_cloud tavi_platform_linux tavi_fakes PkgConfig::KEYCHAIN_TEST_LIBSECRET)
add_test(NAME tst_libsecretstore COMMAND ${keychain_session} keyring $<TARGET_FILE:tst_libsecretstore>)
set_tests_properties(tst_libsecretstore PROPERTIES LABELS e2e
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")

# Cloud dictation against the fake service over TLS on loopback, with a certificate authority
# the test makes for itself.
tavi_test(tst_clouddictation SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_clouddictation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DictationTesting.h LIBS tavi_voice tavi_fakes tavi_fake_service)
set_tests_properties(tst_clouddictation PROPERTIES TIMEOUT 300)

# The same, with the dictation and the capture built under AddressSanitizer: an ending that
# touched a dictation or socket released from inside its own callback fails instead of
# going unseen.
add_executable(tst_clouddictation_asan ${CMAKE_CURRENT_LIST_DIR}/tst_clouddictation.cpp
  ${PROJECT_SOURCE_DIR}/main/voice/CloudDictation.cpp ${PROJECT_SOURCE_DIR}/main/voice/SpeechCapture.cpp
  ${PROJECT_SOURCE_DIR}/main/voice/SpeechPermission.cpp)
target_compile_options(tst_clouddictation_asan PRIVATE -fsanitize=address -fno-omit-frame-pointer)
target_link_options(tst_clouddictation_asan PRIVATE -fsanitize=address)
target_include_directories(tst_clouddictation_asan PRIVATE ${PROJECT_SOURCE_DIR}/main)
target_link_libraries(tst_clouddictation_asan PRIVATE Qt6::Test Qt6::WebSockets tavi_cloud tavi_store
  tavi_platform tavi_fakes tavi_fake_service)
add_test(NAME tst_clouddictation_asan COMMAND tst_clouddictation_asan)
set_tests_properties(tst_clouddictation_asan PROPERTIES LABELS unit TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;ASAN_OPTIONS=detect_leaks=0")

# Cloud dictation against the fake service over TLS on loopback, with a certificate authority
# the test makes for itself.
tavi_test(tst_clouddictation SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_clouddictation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DictationTesting.h LIBS tavi_voice tavi_fakes tavi_fake_service)
set_tests_properties(tst_clouddictation PROPERTIES TIMEOUT 300)

# The same, with the dictation and the capture built under AddressSanitizer and the
# undefined-behaviour sanitizer: an ending that touched a dictation or socket released from
# inside its own callback, or a copy from a buffer that has no storage, fails instead of going
# unseen.
add_executable(tst_clouddictation_asan ${CMAKE_CURRENT_LIST_DIR}/tst_clouddictation.cpp
  ${PROJECT_SOURCE_DIR}/main/voice/CloudDictation.cpp ${PROJECT_SOURCE_DIR}/main/voice/SpeechCapture.cpp
  ${PROJECT_SOURCE_DIR}/main/voice/SpeechPermission.cpp)
target_compile_options(tst_clouddictation_asan PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
target_link_options(tst_clouddictation_asan PRIVATE -fsanitize=address,undefined)
target_include_directories(tst_clouddictation_asan PRIVATE ${CMAKE_BINARY_DIR}/include/tavi_voice)
target_link_libraries(tst_clouddictation_asan PRIVATE Qt6::Test Qt6::WebSockets tavi_cloud tavi_store
  tavi_platform_api tavi_fakes tavi_fake_service)
add_test(NAME tst_clouddictation_asan COMMAND tst_clouddictation_asan)
set_tests_properties(tst_clouddictation_asan PROPERTIES LABELS unit TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;ASAN_OPTIONS=detect_leaks=0")

# End to end on a private desktop: a recording played as the microphone, through the capture
# and the cloud dictation to the fake stream server, and its transcript into a Qt field.
add_executable(tst_clouddictation_e2e ${CMAKE_CURRENT_LIST_DIR}/tst_clouddictation_e2e.cpp)
target_link_libraries(tst_clouddictation_e2e PRIVATE Qt6::Test tavi_voice tavi_fakes tavi_fake_service tavi_platform_linux)
target_compile_definitions(tst_clouddictation_e2e PRIVATE QT_FIELDS_APP="$<TARGET_FILE:tavi-qt-fields>")
add_dependencies(tst_clouddictation_e2e tavi-qt-fields)
add_test(NAME tst_clouddictation_e2e_desktop
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/private-desktop.sh $<TARGET_FILE:tst_clouddictation_e2e>)
set_tests_properties(tst_clouddictation_e2e_desktop PROPERTIES LABELS e2e TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;LC_ALL=C.UTF-8")

# Dictation: the speech capture's sessions over a fake microphone and recogniser, the
# PocketSphinx recogniser on a sample recording, and the Qt Multimedia microphone where there
# is no sound server.
tavi_test(tst_speechcapture SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_speechcapture.cpp
  LIBS tavi_voice tavi_fakes)

# The microphone's conversion of whatever the device records.
tavi_test(tst_pcmconverter SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pcmconverter.cpp LIBS tavi_platform_linux)

tavi_test(tst_pocketsphinx SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pocketsphinx.cpp
  LIBS tavi_voice tavi_fakes tavi_platform_linux)

# No sound server: the client is pointed at a socket that does not exist, whatever runs on
# the machine, and must not start one of its own.
tavi_test(tst_qtaudioinput_unavailable SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qtaudioinput_unavailable.cpp
  LIBS tavi_voice tavi_platform_linux)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/no-sound-server.conf "autospawn = no\n")
set_property(TEST tst_qtaudioinput_unavailable APPEND PROPERTY ENVIRONMENT
  "PULSE_SERVER=unix:/nonexistent/tavi-no-sound-server"
  "PULSE_CLIENTCONFIG=${CMAKE_CURRENT_BINARY_DIR}/no-sound-server.conf")
set_tests_properties(tst_qtaudioinput_unavailable PROPERTIES TIMEOUT 60)

# The same sessions with the capture itself built under AddressSanitizer, so that touching a
# capture its owner deleted from inside a callback fails the test instead of going unseen.
add_executable(tst_speechcapture_asan ${CMAKE_CURRENT_LIST_DIR}/tst_speechcapture.cpp
  ${PROJECT_SOURCE_DIR}/main/voice/SpeechCapture.cpp ${PROJECT_SOURCE_DIR}/main/voice/SpeechPermission.cpp)
target_compile_options(tst_speechcapture_asan PRIVATE -fsanitize=address -fno-omit-frame-pointer)
target_link_options(tst_speechcapture_asan PRIVATE -fsanitize=address)
target_link_libraries(tst_speechcapture_asan PRIVATE Qt6::Test tavi_store tavi_platform_api tavi_fakes)
target_include_directories(tst_speechcapture_asan PRIVATE ${CMAKE_BINARY_DIR}/include/tavi_voice)
add_test(NAME tst_speechcapture_asan COMMAND tst_speechcapture_asan)
set_tests_properties(tst_speechcapture_asan PROPERTIES LABELS unit
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;ASAN_OPTIONS=detect_leaks=0")

# The microphone end to end: a private PulseAudio server whose microphone is a pipe the test
# writes a recording into.
add_executable(tst_qtaudioinput_e2e ${CMAKE_CURRENT_LIST_DIR}/tst_qtaudioinput_e2e.cpp)
target_link_libraries(tst_qtaudioinput_e2e PRIVATE Qt6::Test tavi_voice tavi_platform_linux)
add_test(NAME tst_qtaudioinput_e2e
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/private-sound-server.sh $<TARGET_FILE:tst_qtaudioinput_e2e>)
set_tests_properties(tst_qtaudioinput_e2e PROPERTIES LABELS e2e TIMEOUT 180
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")

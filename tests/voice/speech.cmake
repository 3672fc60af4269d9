# Dictation: the speech capture's sessions over a fake microphone and recogniser, the
# PocketSphinx recogniser on a sample recording, and the Qt Multimedia microphone where there
# is no sound server.
tavi_test(tst_speechcapture SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_speechcapture.cpp
  LIBS tavi_voice tavi_fakes)

tavi_test(tst_pocketsphinx SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pocketsphinx.cpp
  LIBS tavi_voice tavi_fakes)

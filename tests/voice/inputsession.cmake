# The input session on its own: gestures, dictation and its result, over a pretend desktop,
# with the fake service for the wording polish.
tavi_test(tst_inputsession SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_inputsession.cpp
  LIBS tavi_voice tavi_fakes tavi_fake_service)

# The dictation's event-stream frames and the assembly of its final text.
tavi_test(tst_eventstreamcodec SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_eventstreamcodec.cpp LIBS tavi_cloud)
# The stream-session reply of cloud dictation, member by member.
tavi_test(tst_dictationstream SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_dictationstream.cpp LIBS tavi_cloud)

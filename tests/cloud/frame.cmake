# The service request frame: the reply rules on their own, and the whole frame end to end.
tavi_test(tst_replyrules SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_replyrules.cpp LIBS tavi_cloud)
tavi_test(tst_cloudframe SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_cloudframe.cpp
  LIBS tavi_cloud tavi_fakes tavi_fake_service ZLIB::ZLIB)

# Where the service is: only loopback test origins may replace the built-in ones.
tavi_test(tst_serviceendpoints SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_serviceendpoints.cpp LIBS tavi_cloud)

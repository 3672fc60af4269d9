# The one check of every link the program opens or keeps.
tavi_test(tst_httpslink SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_httpslink.cpp LIBS tavi_cloud)

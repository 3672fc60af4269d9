# The device session store over an in-memory keychain.
tavi_test(tst_tokenstore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_tokenstore.cpp LIBS tavi_cloud tavi_fakes)

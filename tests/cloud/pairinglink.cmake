# The pairing link the browser opens, and the desktop entry that makes the desktop hand it to us.
tavi_test(tst_pairinglink SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pairinglink.cpp LIBS tavi_cloud)

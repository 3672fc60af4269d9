# Pairing, disconnection, the subscription rules and the wording polish.
tavi_test(tst_subscriptionaccess SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_subscriptionaccess.cpp LIBS tavi_cloud)
tavi_test(tst_dictationwording SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_dictationwording.cpp LIBS tavi_cloud)

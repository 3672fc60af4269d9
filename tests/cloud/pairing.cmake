# Pairing, disconnection, the subscription rules and the wording polish.
tavi_test(tst_subscriptionaccess SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_subscriptionaccess.cpp LIBS tavi_cloud)
tavi_test(tst_dictationwording SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_dictationwording.cpp LIBS tavi_cloud)
tavi_test(tst_pairing SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pairing.cpp LIBS tavi_cloud tavi_fakes)
tavi_test(tst_pairingflow SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pairingflow.cpp
  LIBS tavi_cloud tavi_fakes tavi_fake_service)
tavi_test(tst_statusandwording SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_statusandwording.cpp
  LIBS tavi_cloud tavi_fakes tavi_fake_service)

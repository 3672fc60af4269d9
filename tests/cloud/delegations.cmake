# Delegations and the event feed: the request body, the reply readers, and the requests
# themselves against the fake service on loopback.
tavi_test(tst_delegationreaders SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_delegationreaders.cpp LIBS tavi_cloud)
tavi_test(tst_delegations SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_delegations.cpp
  LIBS tavi_cloud tavi_fakes tavi_fake_service)

# The records of state.json and the local store.
tavi_test(tst_records SOURCES tst_records.cpp StoreTesting.h LIBS tavi_store)
# The fast reader of state.json against the QJsonObject readers, on broken documents too.
tavi_test(tst_documentreader SOURCES tst_documentreader.cpp StoreTesting.h LIBS tavi_store)
tavi_test(tst_localstore SOURCES tst_localstore.cpp StoreTesting.h LIBS tavi_store)
# Watches how the atomic writer puts files in place (see the top of the test).
target_link_libraries(tst_localstore PRIVATE ${CMAKE_DL_LIBS})
tavi_test(tst_storememories SOURCES tst_storememories.cpp StoreTesting.h LIBS tavi_store)
tavi_test(tst_storetasks SOURCES tst_storetasks.cpp StoreTesting.h LIBS tavi_store)

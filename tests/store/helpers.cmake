# The shared helpers of the store library: JSON text and dates, identifiers and text
# units, data files, process arguments, the UTF-16 range merge and the wallet rules.
tavi_test(tst_jsontext SOURCES tst_jsontext.cpp LIBS tavi_store)
# The one-pass writer against the tree writer it replaced, over generated documents.
tavi_test(tst_canonicalwriter SOURCES tst_canonicalwriter.cpp LIBS tavi_store)
tavi_test(tst_identifiers_text SOURCES tst_identifiers_text.cpp LIBS tavi_store)
tavi_test(tst_datafiles SOURCES tst_datafiles.cpp LIBS tavi_store)
# Watches the syncs and renames of the atomic writer (see the top of the test).
target_link_libraries(tst_datafiles PRIVATE ${CMAKE_DL_LIBS})
tavi_test(tst_processarguments SOURCES tst_processarguments.cpp LIBS tavi_store)
tavi_test(tst_inputmerge SOURCES tst_inputmerge.cpp LIBS tavi_store)
tavi_test(tst_walletrules SOURCES tst_walletrules.cpp LIBS tavi_store)

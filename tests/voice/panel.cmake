# The floating input panel over a pretend controller and a store in a temporary folder.
tavi_test(tst_quilpanel SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_quilpanel.cpp
  LIBS tavi_voice tavi_design)

# The workspace's settings page.
tavi_test(tst_shell_settingspage SOURCES tst_settingspage.cpp ShellTesting.h LIBS tavi_app tavi_fakes)

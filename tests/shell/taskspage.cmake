# The workspace's tasks page: cards, commands, source links, and rebuilding under a click.
tavi_test(tst_shell_taskspage SOURCES tst_taskspage.cpp ShellTesting.h LIBS tavi_app tavi_fakes)

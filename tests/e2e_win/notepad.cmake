# The control commands' input into the system's Notepad under wine. Not in the list of unit-test
# programs: the foreground window and the pointer belong to the whole desktop, so
# scripts/test-windows.sh runs it alone.
add_executable(tw_e2e_win_notepad ${CMAKE_CURRENT_LIST_DIR}/notepad_e2e_test_win.cc)
tesselwick_warnings(tw_e2e_win_notepad)
target_link_libraries(tw_e2e_win_notepad PRIVATE tw_control tw_testsupport tesselwick_gtest_win)
tesselwick_program_output(tw_e2e_win_notepad)

# tesselwick_app.exe driven from outside under wine, as a user's session sees it. Not in the list
# of unit-test programs: it tells the application's listening socket by when it appears, so
# scripts/test-windows.sh runs it alone.
add_executable(tw_e2e_win_shell ${CMAKE_CURRENT_LIST_DIR}/shell_e2e_test_win.cc)
tesselwick_warnings(tw_e2e_win_shell)
target_link_libraries(tw_e2e_win_shell PRIVATE tw_platform iphlpapi ws2_32 tesselwick_gtest_win)
# Wine reads host paths through its drive Z:.
target_compile_definitions(tw_e2e_win_shell PRIVATE
  TESSELWICK_PROGRAM_DIR="Z:${TESSELWICK_PROGRAM_DIR}"
  TESSELWICK_APP_IDENTIFIER="${TESSELWICK_APP_IDENTIFIER}")
add_dependencies(tw_e2e_win_shell tesselwick_app tesselwickctl)
tesselwick_program_output(tw_e2e_win_shell)

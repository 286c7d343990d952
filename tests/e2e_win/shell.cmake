# tesselwick_app.exe driven from outside under wine (Windows build only; included by the
# top-level WIN32 branch once tesselwick_app builds for Windows).
tesselwick_test(tw_e2e_win_shell_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_e2e_test_win.cc
                LIBS tw_base)
# Wine reads host paths through its drive Z:.
target_compile_definitions(tw_e2e_win_shell_test PRIVATE
  TESSELWICK_PROGRAM_DIR="Z:${TESSELWICK_PROGRAM_DIR}")
add_dependencies(tw_e2e_win_shell_test tesselwick_app tesselwickctl)

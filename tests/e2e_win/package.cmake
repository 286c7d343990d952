# The Windows Installer package under wine: install, the installed programs, the window's scale,
# the update road, hand installs and removals over a running copy, downgrade and uninstall. Not in
# the list of unit-test programs: it needs a wine prefix of its own
# (tests/e2e_win/package_under_wine.sh).
add_executable(tw_e2e_win_package ${CMAKE_CURRENT_LIST_DIR}/package_e2e_test_win.cc)
tesselwick_warnings(tw_e2e_win_package)
target_link_libraries(tw_e2e_win_package PRIVATE tw_shell msi version tesselwick_gtest_win)
tesselwick_program_output(tw_e2e_win_package)
add_dependencies(tw_e2e_win_package tesselwick_msi tw_e2e_win_updating_program)

# The installed program's update road, which the package test drives and ends.
add_executable(tw_e2e_win_updating_program
               ${CMAKE_CURRENT_LIST_DIR}/package_updating_program_win.cc)
tesselwick_warnings(tw_e2e_win_updating_program)
target_link_libraries(tw_e2e_win_updating_program PRIVATE tw_shell)
tesselwick_program_output(tw_e2e_win_updating_program)

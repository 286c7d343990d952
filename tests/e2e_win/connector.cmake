# The connector's programs for the run under wine (tests/e2e_win/connector_under_wine.sh): not in
# the list of unit-test programs, since they need the Linux peers that script starts.
set(_tw_e2e_win ${CMAKE_CURRENT_LIST_DIR})
add_executable(tw_win_trust_ca ${_tw_e2e_win}/trust_ca_win.cc)
tesselwick_warnings(tw_win_trust_ca)
target_link_libraries(tw_win_trust_ca PRIVATE crypt32)

add_executable(tw_e2e_win_connector ${_tw_e2e_win}/connector_e2e_test_win.cc)
tesselwick_warnings(tw_e2e_win_connector)
target_link_libraries(tw_e2e_win_connector PRIVATE tw_connector tw_loopback_server
                      tesselwick_json tesselwick_gtest_win iphlpapi)
tesselwick_program_output(tw_win_trust_ca tw_e2e_win_connector)

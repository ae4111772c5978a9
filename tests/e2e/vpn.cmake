# The VPN end to end: the service core elevated (the test driver below, which
# builds vyr::Service as the varnell executable does and starts its VPN on
# request) against the sandbox, in a network namespace the test makes; and
# scripts/demo.sh on this build with global mode as it prints it. Needs root
# and /dev/net/tun; exits 77 (skipped) with the reason without them.
if(TARGET vyr AND TARGET varnell-sandbox-controller AND TARGET varnell-sandbox-gateway)
  add_executable(varnell-vpn-e2e-driver ${CMAKE_CURRENT_LIST_DIR}/vpn_driver.cpp)
  target_compile_options(varnell-vpn-e2e-driver PRIVATE ${VARNELL_WARNINGS})
  target_link_libraries(varnell-vpn-e2e-driver PRIVATE vyr logging utils_memtrim)
  add_test(NAME e2e_vpn
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/vpn_e2e_test.py
            $<TARGET_FILE:varnell-vpn-e2e-driver> $<TARGET_FILE:varnell-sandbox-controller>
            $<TARGET_FILE:varnell-sandbox-gateway>)
  set_tests_properties(e2e_vpn PROPERTIES TIMEOUT 600 LABELS e2e SKIP_RETURN_CODE 77
                                           ENVIRONMENT "VARNELL_BUILD=${CMAKE_BINARY_DIR}")
endif()

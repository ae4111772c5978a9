# The privilege split end to end with real processes: the service core
# unelevated (the VPN test driver run as an ordinary user) launches the real
# varnell executable in child mode through a stand-in pkexec that the test
# makes set-user-ID root; the VPN comes up in a network namespace the test
# makes. Needs root and /dev/net/tun; exits 77 (skipped) with the reason
# without them.
if(TARGET varnell AND TARGET varnell-vpn-e2e-driver)
  add_executable(varnell-e2e-pkexec ${CMAKE_CURRENT_LIST_DIR}/fake_pkexec.cpp)
  target_compile_options(varnell-e2e-pkexec PRIVATE ${VARNELL_WARNINGS})
  add_test(NAME e2e_ipc
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ipc_e2e_test.py
            $<TARGET_FILE:varnell-vpn-e2e-driver> $<TARGET_FILE:varnell> $<TARGET_FILE:varnell-e2e-pkexec>
            $<TARGET_FILE:varnell-sandbox-controller> $<TARGET_FILE:varnell-sandbox-gateway>)
  set_tests_properties(e2e_ipc PROPERTIES TIMEOUT 300 LABELS e2e SKIP_RETURN_CODE 77)
endif()

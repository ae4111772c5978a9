# The reliability and exposure suite (tests/reliability/reliability_test.py)
# at CI size, one test per group so that they run side by side. Full size:
# scripts/soak.sh. Needs root; exits 77 (skipped) with the reason without it.
if(TARGET varnell AND TARGET varnell-vpn-e2e-driver AND TARGET varnell-sandbox-controller
   AND TARGET varnell-sandbox-gateway)
  foreach(group SocksLoad VpnLoad Faults Exposure)
    string(TOLOWER ${group} name)
    add_test(NAME reliability_${name}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/reliability_test.py
              $<TARGET_FILE:varnell> $<TARGET_FILE:varnell-vpn-e2e-driver> $<TARGET_FILE:varnell-sandbox-controller>
              $<TARGET_FILE:varnell-sandbox-gateway> ${group})
    set_tests_properties(reliability_${name} PROPERTIES TIMEOUT 600 LABELS reliability SKIP_RETURN_CODE 77
                         ENVIRONMENT "VARNELL_SANITIZED=$<BOOL:${VARNELL_SANITIZE}>")
  endforeach()
endif()

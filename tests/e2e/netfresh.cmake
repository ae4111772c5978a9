# Fresh routes after a network change: the varnell executable against the
# sandbox controller behind a path the test cuts and restores, with an
# address change injected in the test's own network namespace.
if(TARGET varnell AND TARGET varnell-sandbox-controller AND TARGET varnell-sandbox-gateway)
  add_test(NAME e2e_netfresh
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/netfresh_e2e_test.py
            $<TARGET_FILE:varnell> $<TARGET_FILE:varnell-sandbox-controller>
            $<TARGET_FILE:varnell-sandbox-gateway>)
  set_tests_properties(e2e_netfresh PROPERTIES TIMEOUT 180 LABELS e2e SKIP_RETURN_CODE 77)
endif()

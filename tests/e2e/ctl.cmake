# The command line for a running client end to end: the varnell executable as
# the client (against the sandbox) and as each of its commands.
if(TARGET varnell AND TARGET varnell-sandbox-controller AND TARGET varnell-sandbox-gateway)
  add_test(NAME e2e_ctl
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ctl_e2e_test.py
            $<TARGET_FILE:varnell> $<TARGET_FILE:varnell-sandbox-controller>
            $<TARGET_FILE:varnell-sandbox-gateway>)
  set_tests_properties(e2e_ctl PROPERTIES TIMEOUT 300 LABELS e2e)
endif()

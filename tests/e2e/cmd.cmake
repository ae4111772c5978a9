# The command line and run modes, driven through the real executable; with
# the sandbox built, a client also signs in to it (tests/kit).
if(TARGET varnell)
  if(TARGET varnell-sandbox-controller AND TARGET varnell-sandbox-gateway)
    set(cmd_sandbox ${CMAKE_BINARY_DIR})
  endif()
  add_test(NAME e2e_cmd_modes
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/cmd_modes_test.py $<TARGET_FILE:varnell> ${cmd_sandbox})
  set_tests_properties(e2e_cmd_modes PROPERTIES TIMEOUT 300 LABELS e2e)
endif()

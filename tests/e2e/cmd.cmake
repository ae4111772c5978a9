# The command line and run modes, driven through the real executable.
if(TARGET varnell)
  add_test(NAME e2e_cmd_modes
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/cmd_modes_test.py $<TARGET_FILE:varnell>)
  set_tests_properties(e2e_cmd_modes PROPERTIES TIMEOUT 300 LABELS e2e)
endif()

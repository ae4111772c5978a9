# The tray of the real executable on a private session bus with a
# StatusNotifierWatcher stand-in (python3-dbus).
if(TARGET varnell)
  add_test(NAME e2e_tray
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tray_e2e_test.py $<TARGET_FILE:varnell>)
  set_tests_properties(e2e_tray PROPERTIES TIMEOUT 180 LABELS e2e)
endif()

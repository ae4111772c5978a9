# The service core end to end: the varnell executable against the sandbox
# controller, gateway and sample services. One test per group so that they
# run in parallel (each in a network namespace of its own where allowed).
if(TARGET varnell AND TARGET varnell-sandbox-controller AND TARGET varnell-sandbox-gateway)
  foreach(group Standalone Plugin Ports Expiry)
    string(TOLOWER ${group} name)
    add_test(NAME e2e_vyr_${name}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/vyr_e2e_test.py
              $<TARGET_FILE:varnell> $<TARGET_FILE:varnell-sandbox-controller>
              $<TARGET_FILE:varnell-sandbox-gateway> ${group})
    set_tests_properties(e2e_vyr_${name} PROPERTIES TIMEOUT 180 LABELS e2e)
  endforeach()
endif()

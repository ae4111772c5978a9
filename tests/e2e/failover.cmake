# A destination with two gateways end to end: the varnell executable against
# the sandbox controller and two sandbox gateways that the test stops and
# starts, with a notification service on a private session bus for the toast.
if(TARGET varnell AND TARGET varnell-sandbox-controller AND TARGET varnell-sandbox-gateway)
  add_test(NAME e2e_failover
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/failover_e2e_test.py
            $<TARGET_FILE:varnell> $<TARGET_FILE:varnell-sandbox-controller>
            $<TARGET_FILE:varnell-sandbox-gateway>
            ${CMAKE_SOURCE_DIR}/src/notifications/testdata/notification_server.py)
  set_tests_properties(e2e_failover PROPERTIES TIMEOUT 300 LABELS e2e)
endif()

# The dashboard page in headless Chromium against the real client and the
# sandbox controller. Screenshots of every view go to page-screenshots/ in the
# build directory.
# It needs the dashboard service that serves the page.
if(TARGET varnell AND TARGET varnell-sandbox-controller AND TARGET dashboards AND VARNELL_NODE)
  add_test(NAME e2e_dashboard_page
    COMMAND ${VARNELL_NODE} --test-reporter=tap ${CMAKE_CURRENT_LIST_DIR}/dashboard_page_test.mjs
            $<TARGET_FILE:varnell> $<TARGET_FILE:varnell-sandbox-controller>
            ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/page-screenshots)
  set_tests_properties(e2e_dashboard_page PROPERTIES TIMEOUT 180 LABELS "e2e;web")
endif()

# The page's reasons: a failed sign-in's, a refused ticket's with its gateway,
# English errors in Chinese, the gateways that are down.
if(TARGET varnell AND TARGET varnell-sandbox-controller AND TARGET varnell-sandbox-gateway AND TARGET dashboards
   AND VARNELL_NODE)
  add_test(NAME e2e_page_reasons
    COMMAND ${VARNELL_NODE} --test-reporter=tap ${CMAKE_CURRENT_LIST_DIR}/page_reasons_test.mjs
            $<TARGET_FILE:varnell> $<TARGET_FILE:varnell-sandbox-controller>
            $<TARGET_FILE:varnell-sandbox-gateway> ${CMAKE_SOURCE_DIR})
  set_tests_properties(e2e_page_reasons PROPERTIES TIMEOUT 150 LABELS "e2e;web")
endif()

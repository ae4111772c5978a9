# The dashboard end to end: varnell against the sandbox, driven by gRPC-web
# clients from the npm registry (installed with npm ci from the committed
# lock file into the build tree), curl and raw WebSocket upgrades.
find_program(VARNELL_NODE node)
find_program(VARNELL_NPM npm)
if(TARGET varnell AND TARGET varnell-sandbox-controller AND TARGET varnell-sandbox-gateway
   AND VARNELL_NODE AND VARNELL_NPM)
  set(node_dir ${CMAKE_BINARY_DIR}/e2e-grpcweb)
  foreach(f package.json package-lock.json dashboard_clients.mjs)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/grpcweb/${f} ${node_dir}/${f} COPYONLY)
  endforeach()
  add_test(NAME e2e_dashboard_npm_ci
    COMMAND ${VARNELL_NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${node_dir})
  set_tests_properties(e2e_dashboard_npm_ci PROPERTIES TIMEOUT 300 FIXTURES_SETUP dashboard_node LABELS e2e)
  add_test(NAME e2e_dashboard
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/dashboard_e2e_test.py
            $<TARGET_FILE:varnell> $<TARGET_FILE:varnell-sandbox-controller>
            $<TARGET_FILE:varnell-sandbox-gateway>
            ${node_dir})
  set_tests_properties(e2e_dashboard PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED dashboard_node LABELS e2e)
endif()

# The dashboard page: npm ci and the Vite build turn web/ into one HTML
# document, which is compiled into the program as embedded::DashboardPageHtml().
# Included from src/embedded/CMakeLists.txt; sets VARNELL_PAGE_SOURCE to the
# generated C++ source.

set(VARNELL_HELP_URL "https://docs.corvane.example/varnell/help" CACHE STRING
    "Address of the help document the dashboard links to")
set(VARNELL_ACCESS_REQUEST_URL "https://access.corvane.example/request" CACHE STRING
    "Address of the access-request form the dashboard links to")

set(page_dir ${CMAKE_SOURCE_DIR}/web)
set(page_min_node 20.19)

find_program(VARNELL_NODE node)
find_program(VARNELL_NPM npm)
if(NOT VARNELL_NODE OR NOT VARNELL_NPM)
  message(FATAL_ERROR
    "The dashboard page (web/) is built with Node.js ${page_min_node} or newer and npm, "
    "and ${CMAKE_PROJECT_NAME} embeds it: node or npm was not found on PATH. "
    "Install Node.js ${page_min_node}+ with npm (scripts/bootstrap.sh checks for it), "
    "then configure again.")
endif()
execute_process(COMMAND ${VARNELL_NODE} --version OUTPUT_VARIABLE page_node_version
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE page_node_rc)
string(REGEX REPLACE "^v" "" page_node_version "${page_node_version}")
if(NOT page_node_rc EQUAL 0 OR page_node_version VERSION_LESS page_min_node)
  message(FATAL_ERROR
    "The dashboard page (web/) needs Node.js ${page_min_node} or newer; "
    "${VARNELL_NODE} is version '${page_node_version}'. Put a newer node first on PATH "
    "(Debian's own nodejs package is too old) and configure again.")
endif()

set(page_build_dir ${CMAKE_BINARY_DIR}/web)
set(page_ci_stamp ${page_build_dir}/npm-ci.stamp)
set(page_html ${page_build_dir}/dist/index.html)
set(VARNELL_PAGE_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded/dashboard_page.cpp)

file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
  ${page_dir}/src/*.ts ${page_dir}/scripts/*.mjs ${CMAKE_SOURCE_DIR}/proto/*.proto)
list(FILTER page_sources EXCLUDE REGEX "/src/gen/|\\.test\\.ts$")

add_custom_command(
  OUTPUT ${page_ci_stamp}
  COMMAND ${VARNELL_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${page_ci_stamp}
  DEPENDS ${page_dir}/package.json ${page_dir}/package-lock.json
  WORKING_DIRECTORY ${page_dir}
  COMMENT "Installing the dashboard page's packages (npm ci)"
  VERBATIM)

add_custom_command(
  OUTPUT ${page_html}
  COMMAND ${CMAKE_COMMAND} -E env
          VARNELL_PAGE_OUT_DIR=${page_build_dir}/dist
          VITE_VARNELL_HELP_URL=${VARNELL_HELP_URL}
          VITE_VARNELL_ACCESS_REQUEST_URL=${VARNELL_ACCESS_REQUEST_URL}
          ${VARNELL_NPM} run --silent build
  DEPENDS ${page_ci_stamp} ${page_sources} ${page_dir}/index.html ${page_dir}/vite.config.ts
          ${page_dir}/tsconfig.json
  WORKING_DIRECTORY ${page_dir}
  COMMENT "Building the dashboard page"
  VERBATIM)

add_custom_command(
  OUTPUT ${VARNELL_PAGE_SOURCE}
  COMMAND ${VARNELL_NODE} ${page_dir}/scripts/embed.mjs ${page_html} ${VARNELL_PAGE_SOURCE}
  DEPENDS ${page_html} ${page_dir}/scripts/embed.mjs
  COMMENT "Embedding the dashboard page"
  VERBATIM)

if(VARNELL_TESTS)
  add_test(NAME web_unit COMMAND ${VARNELL_NPM} test --silent WORKING_DIRECTORY ${page_dir})
  set_tests_properties(web_unit PROPERTIES TIMEOUT 120 LABELS web)
endif()

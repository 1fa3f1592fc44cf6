# telvar serve: libmicrohttpd for HTTP, and the dashboard in web/ bundled by
# npm's esbuild (versions pinned by web/package-lock.json) into a C++ source
# of embedded files.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
find_program(TELVAR_NODE NAMES node nodejs REQUIRED)
find_program(TELVAR_NPM NAMES npm REQUIRED)

set(TELVAR_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(TELVAR_WEB_MODULES ${PROJECT_BINARY_DIR}/web-modules CACHE INTERNAL "npm ci of web/")
file(GLOB TELVAR_WEB_SOURCES CONFIGURE_DEPENDS ${TELVAR_WEB_DIR}/src/*)

add_custom_command(
  OUTPUT ${TELVAR_WEB_MODULES}/installed.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TELVAR_WEB_MODULES}
  COMMAND ${CMAKE_COMMAND} -E copy ${TELVAR_WEB_DIR}/package.json ${TELVAR_WEB_DIR}/package-lock.json
          ${TELVAR_WEB_MODULES}
  COMMAND ${TELVAR_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${TELVAR_WEB_MODULES}/installed.stamp
  WORKING_DIRECTORY ${TELVAR_WEB_MODULES}
  DEPENDS ${TELVAR_WEB_DIR}/package.json ${TELVAR_WEB_DIR}/package-lock.json
  COMMENT "Installing the dashboard's npm packages from web/package-lock.json")

add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp
  COMMAND ${TELVAR_NODE} ${TELVAR_WEB_DIR}/build.mjs --modules ${TELVAR_WEB_MODULES}
          --out ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp
  DEPENDS ${TELVAR_WEB_MODULES}/installed.stamp ${TELVAR_WEB_DIR}/build.mjs ${TELVAR_WEB_SOURCES}
  COMMENT "Bundling the dashboard")

target_sources(telvar_cli_parts PRIVATE
  serve/gate.cpp serve/guard.cpp serve/request.cpp serve/routes.cpp serve/sampler.cpp serve/serve.cpp
  serve/server.cpp serve/stream.cpp serve/viewer.cpp ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
find_package(Threads REQUIRED)
target_link_libraries(telvar_cli_parts PRIVATE PkgConfig::MICROHTTPD Threads::Threads)

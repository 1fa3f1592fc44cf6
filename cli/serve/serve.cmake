# telvar serve: libmicrohttpd for HTTP, libsqlite3 for the kept history, and the dashboard in web/ bundled by
# npm's esbuild (versions pinned by web/package-lock.json) into a C++ source
# of embedded files.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
# The history kept across restarts (--history-file): Debian's libsqlite3.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
find_program(TELVAR_NODE NAMES node nodejs)
find_program(TELVAR_NPM NAMES npm)

set(TELVAR_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(TELVAR_WEB_MODULES ${PROJECT_BINARY_DIR}/web-modules CACHE INTERNAL "npm ci of web/")
file(GLOB TELVAR_WEB_SOURCES CONFIGURE_DEPENDS ${TELVAR_WEB_DIR}/src/*)

if(NOT TELVAR_NODE OR NOT TELVAR_NPM)
  message(NOTICE "Node.js and npm not found: building telvar serve without the dashboard page "
                 "(apt-get install nodejs npm, then configure again, to have it)")
  set(TELVAR_WEB_ASSETS ${CMAKE_CURRENT_SOURCE_DIR}/serve/no_page.cpp)
else()
# Made at configure time: Makefiles change into a command's working folder
# before running it, so it must exist before the npm step makes anything.
file(MAKE_DIRECTORY ${TELVAR_WEB_MODULES})
set(TELVAR_WEB_ASSETS ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)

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
endif()

target_sources(telvar_cli_parts PRIVATE
  serve/cgroup_filter.cpp serve/compress.cpp serve/gate.cpp serve/guard.cpp serve/history_store.cpp
  serve/process_families.cpp serve/request.cpp
  serve/routes.cpp serve/sampler.cpp serve/serve.cpp serve/server.cpp serve/stream.cpp serve/viewer.cpp
  ${TELVAR_WEB_ASSETS})
find_package(Threads REQUIRED)
# Compressed answers: Debian's zlib1g-dev.
find_package(ZLIB REQUIRED)
target_link_libraries(telvar_cli_parts PRIVATE PkgConfig::MICROHTTPD PkgConfig::SQLITE3 ZLIB::ZLIB
                                               Threads::Threads)

# The interface: a TypeScript project in ui/ built with Vite. Its packages
# come from the committed lock file (npm ci); the bundle lands in the build
# folder, where pack-assets takes it.
find_program(ZZ_NODE node REQUIRED)
find_program(ZZ_NPM npm REQUIRED)
set(ZZ_UI_SOURCE ${CMAKE_SOURCE_DIR}/ui)
set(ZZ_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(ZZ_UI_MODULES_STAMP ${ZZ_UI_SOURCE}/node_modules/.package-lock.json)
file(GLOB_RECURSE ZZ_UI_SOURCES CONFIGURE_DEPENDS ${ZZ_UI_SOURCE}/src/*)
list(FILTER ZZ_UI_SOURCES EXCLUDE REGEX "\\.test\\.ts$")
# Static files copied as they are (the venue badges of tools/venue-badges).
file(GLOB_RECURSE ZZ_UI_PUBLIC CONFIGURE_DEPENDS ${ZZ_UI_SOURCE}/public/*)

add_custom_command(
  OUTPUT ${ZZ_UI_MODULES_STAMP}
  COMMAND ${ZZ_NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${ZZ_UI_SOURCE}
  DEPENDS ${ZZ_UI_SOURCE}/package.json ${ZZ_UI_SOURCE}/package-lock.json
  COMMENT "Installing the interface's packages")
add_custom_command(
  OUTPUT ${ZZ_UI_DIST}/index.html
  COMMAND ${ZZ_NODE} node_modules/vite/bin/vite.js build --outDir ${ZZ_UI_DIST} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${ZZ_UI_SOURCE}
  DEPENDS ${ZZ_UI_MODULES_STAMP} ${ZZ_UI_SOURCES} ${ZZ_UI_PUBLIC} ${ZZ_UI_SOURCE}/index.html ${ZZ_UI_SOURCE}/vite.config.ts
  COMMENT "Building the interface")
add_custom_target(zz_ui DEPENDS ${ZZ_UI_DIST}/index.html)

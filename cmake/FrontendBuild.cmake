# Runs the front end's production build into OUT_DIR, then touches STAMP.
# Invoked by the build as: cmake -DNPM=... -DSOURCE_DIR=... -DOUT_DIR=... -DSTAMP=... -P
if(NOT NPM)
  message(FATAL_ERROR "The front end cannot be built: npm was not found on PATH. "
                      "Install nodejs and npm (scripts/setup does), then configure again.")
endif()
if(NOT EXISTS "${SOURCE_DIR}/node_modules")
  message(FATAL_ERROR "The front end cannot be built: ${SOURCE_DIR}/node_modules is missing. "
                      "Run 'npm ci' in ${SOURCE_DIR} (scripts/setup does).")
endif()
execute_process(
  COMMAND "${NPM}" run build --silent -- --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "The front end's build failed (npm run build, status ${_rc}).")
endif()
file(TOUCH "${STAMP}")

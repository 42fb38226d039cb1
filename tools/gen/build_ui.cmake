# Builds the interface and embeds it. Run by the build (cmake -P) with:
#   UI_DIR        the interface project (ui/)
#   ASSET_GEN     the asset_gen executable
#   OUT_CPP, OUT_MANIFEST, STAMP  outputs
#   NPM           the npm executable (may be empty when npm is missing)
#   DEFAULT_AI_ENDPOINT  the build's default AI endpoint, which the settings screen shows
#
# ui/package.json must have a "build" script. `npm ci` runs when ui/node_modules is missing or
# older than ui/package-lock.json (the stamp node_modules/.kavro-lock, as in scripts/bootstrap.sh),
# then `npm run build`; any failure fails the build. Several build folders share one ui/, so the
# npm steps and the read of ui/dist run under a lock.

set(use_ui FALSE)
if(EXISTS "${UI_DIR}/package.json")
  file(READ "${UI_DIR}/package.json" package_json)
  string(JSON build_script ERROR_VARIABLE json_error GET "${package_json}" scripts build)
  if(NOT json_error AND NOT build_script STREQUAL "")
    set(use_ui TRUE)
  endif()
endif()
if(NOT use_ui)
  message(FATAL_ERROR "${UI_DIR}/package.json has no build script: the interface cannot be built")
endif()

if(NOT NPM)
  message(FATAL_ERROR "npm is needed to build the interface in ${UI_DIR} (run scripts/bootstrap.sh)")
endif()
string(MD5 lock_id "${UI_DIR}")
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(lock_dir "$ENV{TMPDIR}")
else()
  set(lock_dir "/tmp")
endif()
file(LOCK "${lock_dir}/kavro-ui-build-${lock_id}.lock" GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "could not lock the interface build: ${lock_result}")
endif()

set(stamp "${UI_DIR}/node_modules/.kavro-lock")
set(need_ci TRUE)
if(EXISTS "${stamp}" AND EXISTS "${UI_DIR}/package-lock.json")
  file(READ "${stamp}" old_lock)
  file(READ "${UI_DIR}/package-lock.json" new_lock)
  if(old_lock STREQUAL new_lock)
    set(need_ci FALSE)
  endif()
endif()
if(need_ci)
  if(NOT EXISTS "${UI_DIR}/package-lock.json")
    message(FATAL_ERROR "${UI_DIR}/package-lock.json is missing: npm ci needs it")
  endif()
  message(STATUS "[kavro] npm ci in ${UI_DIR}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR} (${rc})")
  endif()
  file(MAKE_DIRECTORY "${UI_DIR}/node_modules")
  file(COPY_FILE "${UI_DIR}/package-lock.json" "${stamp}")
endif()

message(STATUS "[kavro] npm run build in ${UI_DIR}")
set(ENV{VITE_KAVRO_DEFAULT_AI_ENDPOINT} "${DEFAULT_AI_ENDPOINT}")
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the interface build failed (npm run build in ${UI_DIR}: ${rc})")
endif()
set(dist "${UI_DIR}/dist")

execute_process(COMMAND "${ASSET_GEN}" "${dist}" "${OUT_CPP}" "${OUT_MANIFEST}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "embedding the interface from ${dist} failed (${rc})")
endif()
file(TOUCH "${STAMP}")

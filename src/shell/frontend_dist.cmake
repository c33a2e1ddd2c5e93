# Makes sure frontend/dist is the build of the front end's current sources before it is
# embedded: a missing or stale dist is rebuilt with npm when the front end's packages are
# installed, and otherwise stops the build with what to run. Run as a build step by
# src/shell/CMakeLists.txt whenever a source changes; touches STAMP when dist is current.
#   -DFRONTEND=<frontend folder> -DSTAMP=<file> [-DNPM=<npm program>]
file(GLOB_RECURSE sources LIST_DIRECTORIES false "${FRONTEND}/src/*" "${FRONTEND}/public/*")
foreach(top index.html package.json package-lock.json vite.config.ts tsconfig.json)
  if(EXISTS "${FRONTEND}/${top}")
    list(APPEND sources "${FRONTEND}/${top}")
  endif()
endforeach()
set(built "${FRONTEND}/dist/index.html")
set(stale "")
if(NOT EXISTS "${built}")
  set(stale "frontend/dist is missing")
else()
  foreach(source ${sources})
    if("${source}" IS_NEWER_THAN "${built}")
      file(RELATIVE_PATH name "${FRONTEND}" "${source}")
      set(stale "frontend/dist is older than frontend/${name}")
      break()
    endif()
  endforeach()
endif()

if(stale)
  if(NOT NPM OR NOT EXISTS "${FRONTEND}/node_modules")
    message(FATAL_ERROR "${stale}, and npm or the front end's packages (frontend/node_modules) are missing to rebuild it: "
                        "run scripts/install-deps.sh, then scripts/build.sh (or npm run build in frontend).")
  endif()
  message(STATUS "${stale}: rebuilding the front end (npm run build)")
  execute_process(COMMAND "${NPM}" run --silent build WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE failed)
  if(failed OR NOT EXISTS "${built}")
    message(FATAL_ERROR "${stale}, and npm run build in frontend failed; the page was not embedded.")
  endif()
endif()
file(TOUCH "${STAMP}")

# cvn_ensure_page_packages(): the page's packages (node_modules, vite among
# them) are installed from package-lock.json when they are missing or were
# installed from another lock, as ./dev does: `npm ci`, marked with the same
# stamp (node_modules/.cvn-lock-sha, the lock's SHA-256), so the two never
# install twice. A changed lock configures the build again, and so installs
# again. Without npm, or when `npm ci` fails, the configuration stops with
# what to run.
function(cvn_ensure_page_packages)
  set(lock ${CORVANE_SOURCE_ROOT}/package-lock.json)
  set(stamp ${CORVANE_SOURCE_ROOT}/node_modules/.cvn-lock-sha)
  set_property(DIRECTORY ${CORVANE_SOURCE_ROOT} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lock})
  file(SHA256 ${lock} wanted)
  set(installed "")
  if(EXISTS ${stamp})
    file(READ ${stamp} installed)
    string(STRIP "${installed}" installed)
  endif()
  if(installed STREQUAL wanted AND EXISTS ${CORVANE_SOURCE_ROOT}/node_modules/vite/bin/vite.js)
    return()
  endif()
  find_program(CVN_NPM npm)
  if(NOT CVN_NPM)
    message(FATAL_ERROR "The page's packages are not installed and there is no npm to install them: install "
      "Node.js with npm (on Debian: apt-get install nodejs npm), then configure again, or run ./dev build.")
  endif()
  message(STATUS "Installing the page's packages from package-lock.json (npm ci)")
  execute_process(COMMAND ${CVN_NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${CORVANE_SOURCE_ROOT} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Installing the page's packages failed (npm ci: ${failed}): run `npm ci` in "
      "${CORVANE_SOURCE_ROOT}, mend what it reports, then configure again.")
  endif()
  file(WRITE ${stamp} "${wanted}\n")
endfunction()

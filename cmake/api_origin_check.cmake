# cvn_check_api_origin(ORIGIN ALLOW_LOCAL): fails the configuration unless
# ORIGIN is an http(s) origin the sign-in may send the credential to: https
# always; http only in a build that allows local origins (test builds). Used
# by src/auth/CMakeLists.txt and by its own test (tests/config, cmake -P).
function(cvn_check_api_origin origin allow_local)
  if(NOT origin MATCHES "^https?://[^\"\\\\]+$")
    message(FATAL_ERROR "CORVANE_API_ORIGIN must be an http(s) origin (got \"${origin}\")")
  endif()
  if(NOT allow_local AND NOT origin MATCHES "^https://")
    message(FATAL_ERROR "CORVANE_API_ORIGIN must be an https origin unless CORVANE_ALLOW_LOCAL_ORIGINS is on (got \"${origin}\")")
  endif()
endfunction()

# As a script: cmake -DORIGIN=... -DALLOW_LOCAL=ON|OFF -P api_origin_check.cmake
if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cvn_check_api_origin("${ORIGIN}" "${ALLOW_LOCAL}")
  message(STATUS "accepted: ${ORIGIN}")
endif()

# The page's build and its embedding (included by config/CMakeLists.txt).
#
#   1. vite builds web/ into ${CVN_WEB_DIST}      -> web-dist.stamp
#   2. embed-assets.mjs lists the files            -> web_assets.qrc, web_assets.cpp
#   3. rcc compiles the collection                 -> web_assets_rcc.cpp
#
# The list of files is known only after step 1, so the collection has one fixed
# path that step 2 rewrites, and step 3 runs again whenever the page was built.
# Defines CVN_WEB_DIST, CVN_WEB_PAGE_BUILT and the target cvn_web_assets.

find_program(CVN_NODE node REQUIRED)

set(CVN_WEB_DIR ${CORVANE_SOURCE_ROOT}/web)
set(CVN_WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)
set(cvn_web_gen ${CMAKE_CURRENT_BINARY_DIR}/web-assets)
set(cvn_web_stamp ${cvn_web_gen}/web-dist.stamp)
set(cvn_web_qrc ${cvn_web_gen}/web_assets.qrc)
set(cvn_web_record ${cvn_web_gen}/web_assets.cpp)
set(cvn_web_rcc ${cvn_web_gen}/web_assets_rcc.cpp)
file(MAKE_DIRECTORY ${cvn_web_gen})

# Everything the page's build reads. Test files do not reach the build.
file(GLOB_RECURSE cvn_web_inputs CONFIGURE_DEPENDS
  ${CVN_WEB_DIR}/src/*
  ${CVN_WEB_DIR}/public/*
  ${CVN_WEB_DIR}/index.html
  ${CVN_WEB_DIR}/vite.config.ts
  ${CVN_WEB_DIR}/tsconfig*.json
)
list(FILTER cvn_web_inputs EXCLUDE REGEX "\\.test\\.[cm]?[jt]sx?$")

if(CORVANE_ALLOW_LOCAL_ORIGINS)
  set(cvn_web_allow_local 1)
else()
  set(cvn_web_allow_local "")
endif()

if(CORVANE_DEV_SERVER)
  set(cvn_web_dev_server 1)
else()
  set(cvn_web_dev_server "")
endif()

if(EXISTS ${CVN_WEB_DIR}/vite.config.ts)
  set(CVN_WEB_PAGE_BUILT ON)
  add_custom_command(
    OUTPUT ${cvn_web_stamp}
    COMMAND ${CMAKE_COMMAND} -E env
      "CORVANE_API_ORIGIN=${CORVANE_API_ORIGIN}"
      "CORVANE_RELAY_ORIGIN=${CORVANE_RELAY_ORIGIN}"
      "CORVANE_SERVICE_DOMAIN=${CORVANE_SERVICE_DOMAIN}"
      "CORVANE_UPDATE_ENDPOINT=${CORVANE_UPDATE_ENDPOINT}"
      "CORVANE_ALLOW_LOCAL_ORIGINS=${cvn_web_allow_local}"
      "CORVANE_DEV_SERVER=${cvn_web_dev_server}"
      ${CVN_NODE} ${CORVANE_SOURCE_ROOT}/node_modules/vite/bin/vite.js build
        --config ${CVN_WEB_DIR}/vite.config.ts --outDir ${CVN_WEB_DIST} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${cvn_web_stamp}
    DEPENDS ${cvn_web_inputs} ${CORVANE_SOURCE_ROOT}/package-lock.json
    WORKING_DIRECTORY ${CORVANE_SOURCE_ROOT}
    COMMENT "Building the page (vite) into ${CVN_WEB_DIST}"
    VERBATIM
  )
else()
  # Without the page's build configuration there is nothing to embed; the
  # executable then serves no page, which the configure log says plainly.
  set(CVN_WEB_PAGE_BUILT OFF)
  message(WARNING "web/vite.config.ts not found: the executable embeds no page")
  add_custom_command(
    OUTPUT ${cvn_web_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CVN_WEB_DIST}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CVN_WEB_DIST}
    COMMAND ${CMAKE_COMMAND} -E touch ${cvn_web_stamp}
    COMMENT "No page to build"
    VERBATIM
  )
endif()

add_custom_command(
  OUTPUT ${cvn_web_qrc} ${cvn_web_record}
  COMMAND ${CVN_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/embed-assets.mjs
    --dist ${CVN_WEB_DIST} --qrc ${cvn_web_qrc} --cpp ${cvn_web_record}
    --prefix corvane-web --name corvane_web
  DEPENDS ${cvn_web_stamp} ${CMAKE_CURRENT_SOURCE_DIR}/embed-assets.mjs
  COMMENT "Listing the page's files for embedding"
  VERBATIM
)

add_custom_command(
  OUTPUT ${cvn_web_rcc}
  COMMAND Qt6::rcc --name corvane_web --output ${cvn_web_rcc} ${cvn_web_qrc}
  DEPENDS ${cvn_web_qrc} ${cvn_web_stamp}
  COMMENT "Compiling the page's resources"
  VERBATIM
)

add_library(cvn_web_assets STATIC ${cvn_web_record} ${cvn_web_rcc})
target_link_libraries(cvn_web_assets PRIVATE cvn_platform_api Qt6::Core)
# What the tests need to know about this build's page.
set_target_properties(cvn_web_assets PROPERTIES CVN_PAGE_BUILT ${CVN_WEB_PAGE_BUILT} CVN_WEB_DIST ${CVN_WEB_DIST})

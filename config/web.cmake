# The page's build and its embedding (included by config/CMakeLists.txt).
#
#   1. vite builds the page into its dist folder  -> <dist>.stamp
#   2. embed-assets.mjs lists the files            -> <name>.qrc, <name>.cpp
#   3. rcc compiles the collection                 -> <name>_rcc.cpp
#
# vite and the page's other packages come from package-lock.json: the
# configuration installs them when they are missing (cmake/page_packages.cmake).
#
# The list of files is known only after step 1, so the collection has one fixed
# path that step 2 rewrites, and step 3 runs again whenever the page was built.
# Defines CVN_WEB_DIST, CVN_WEB_PAGE_BUILT, the target cvn_web_assets (the
# product's page, cvn::config::embedded_assets()) and the function
# cvn_embed_page, with which tests embed pages of their own.

find_program(CVN_NODE node REQUIRED)

set(CVN_WEB_DIR ${CORVANE_SOURCE_ROOT}/web)
set(CVN_WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)

# Everything the page's build reads. Test files do not reach the build.
file(GLOB_RECURSE cvn_web_inputs CONFIGURE_DEPENDS
  ${CVN_WEB_DIR}/src/*
  ${CVN_WEB_DIR}/public/*
  ${CVN_WEB_DIR}/index.html
  ${CVN_WEB_DIR}/vite.config.ts
  ${CVN_WEB_DIR}/tsconfig*.json
)
list(FILTER cvn_web_inputs EXCLUDE REGEX "\\.test\\.[cm]?[jt]sx?$")

# cvn_embed_page(<target> NAME <resource name> FUNCTION <function in cvn::config>
#                DIST <dist folder> [ROOT <page folder>] [INPUTS <files>...] [NO_PAGE])
# A static library whose function returns the asset record of the page built
# with the page's build settings from ROOT (default web/). NO_PAGE embeds an
# empty folder.
function(cvn_embed_page target)
  cmake_parse_arguments(PAGE "NO_PAGE" "NAME;FUNCTION;DIST;ROOT" "INPUTS" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${PAGE_NAME})
  set(stamp ${gen}/dist.stamp)
  set(qrc ${gen}/${PAGE_NAME}.qrc)
  set(record ${gen}/${PAGE_NAME}.cpp)
  set(rcc ${gen}/${PAGE_NAME}_rcc.cpp)
  string(REPLACE "_" "-" prefix ${PAGE_NAME})
  file(MAKE_DIRECTORY ${gen})
  set(root_args)
  if(PAGE_ROOT)
    set(root_args ${PAGE_ROOT})
  endif()
  # The options as the page's build reads them, "1" or empty. Read here from the cache, as
  # the function is also called from the test folders.
  set(allow_local "")
  if(CORVANE_ALLOW_LOCAL_ORIGINS)
    set(allow_local 1)
  endif()
  set(dev_server "")
  if(CORVANE_DEV_SERVER)
    set(dev_server 1)
  endif()
  # The settings the page is built with, in a file rewritten only when one of them changes,
  # so that a changed setting builds the page again.
  set(settings ${gen}/page-settings.txt)
  file(CONFIGURE OUTPUT ${settings} CONTENT "api=${CORVANE_API_ORIGIN}
relay=${CORVANE_RELAY_ORIGIN}
domain=${CORVANE_SERVICE_DOMAIN}
update=${CORVANE_UPDATE_ENDPOINT}
support=${CORVANE_SUPPORT_EMAIL}
stun=${CORVANE_STUN_URLS}
local=${allow_local}
dev=${dev_server}
" @ONLY)
  if(PAGE_NO_PAGE)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${PAGE_DIST}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PAGE_DIST}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      COMMENT "No page to build"
      VERBATIM
    )
  else()
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E env
        "CORVANE_API_ORIGIN=${CORVANE_API_ORIGIN}"
        "CORVANE_RELAY_ORIGIN=${CORVANE_RELAY_ORIGIN}"
        "CORVANE_SERVICE_DOMAIN=${CORVANE_SERVICE_DOMAIN}"
        "CORVANE_UPDATE_ENDPOINT=${CORVANE_UPDATE_ENDPOINT}"
        "CORVANE_SUPPORT_EMAIL=${CORVANE_SUPPORT_EMAIL}"
        "CORVANE_STUN_URLS=${CORVANE_STUN_URLS}"
        "CORVANE_ALLOW_LOCAL_ORIGINS=${allow_local}"
        "CORVANE_DEV_SERVER=${dev_server}"
        ${CVN_NODE} ${CORVANE_SOURCE_ROOT}/node_modules/vite/bin/vite.js build ${root_args}
          --config ${CORVANE_SOURCE_ROOT}/web/vite.config.ts --outDir ${PAGE_DIST} --emptyOutDir --logLevel warn
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${PAGE_INPUTS} ${settings} ${CORVANE_SOURCE_ROOT}/package-lock.json
      WORKING_DIRECTORY ${CORVANE_SOURCE_ROOT}
      COMMENT "Building the page ${PAGE_NAME} (vite) into ${PAGE_DIST}"
      VERBATIM
    )
  endif()
  add_custom_command(
    OUTPUT ${qrc} ${record}
    COMMAND ${CVN_NODE} ${CORVANE_SOURCE_ROOT}/config/embed-assets.mjs
      --dist ${PAGE_DIST} --qrc ${qrc} --cpp ${record}
      --prefix ${prefix} --name ${PAGE_NAME} --function ${PAGE_FUNCTION}
    DEPENDS ${stamp} ${CORVANE_SOURCE_ROOT}/config/embed-assets.mjs
    COMMENT "Listing the files of the page ${PAGE_NAME} for embedding"
    VERBATIM
  )
  add_custom_command(
    OUTPUT ${rcc}
    COMMAND Qt6::rcc --name ${PAGE_NAME} --output ${rcc} ${qrc}
    DEPENDS ${qrc} ${stamp}
    COMMENT "Compiling the resources of the page ${PAGE_NAME}"
    VERBATIM
  )
  add_library(${target} STATIC ${record} ${rcc})
  target_link_libraries(${target} PRIVATE cvn_platform_api Qt6::Core)
endfunction()

if(EXISTS ${CVN_WEB_DIR}/vite.config.ts)
  include(${CORVANE_SOURCE_ROOT}/cmake/page_packages.cmake)
  cvn_ensure_page_packages()
  set(CVN_WEB_PAGE_BUILT ON)
  cvn_embed_page(cvn_web_assets NAME corvane_web FUNCTION embedded_assets DIST ${CVN_WEB_DIST}
    INPUTS ${cvn_web_inputs})
else()
  # Without the page's build configuration there is nothing to embed; the
  # executable then serves no page, which the configure log says plainly.
  set(CVN_WEB_PAGE_BUILT OFF)
  message(WARNING "web/vite.config.ts not found: the executable embeds no page")
  cvn_embed_page(cvn_web_assets NAME corvane_web FUNCTION embedded_assets DIST ${CVN_WEB_DIST} NO_PAGE)
endif()
# What the tests need to know about this build's page.
set_target_properties(cvn_web_assets PROPERTIES CVN_PAGE_BUILT ${CVN_WEB_PAGE_BUILT} CVN_WEB_DIST ${CVN_WEB_DIST})

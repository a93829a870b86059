# The processing chain: capture event messages, the stream resampler, the
# echo-cancelling pipeline and the processor thread.
# Debian's CMake package config of kissfft refuses the float component it
# ships, so its pkg-config file is the reliable way in.
pkg_check_modules(CVN_KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(CVN_WEBRTC_AP REQUIRED IMPORTED_TARGET webrtc-audio-processing)

add_library(cvn_audio_dsp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/capture_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_lane.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webrtc_echo_pipeline.cpp)
target_link_libraries(cvn_audio_dsp PUBLIC cvn_platform_api PRIVATE PkgConfig::CVN_KISSFFT PkgConfig::CVN_WEBRTC_AP)
target_link_libraries(cvn_audio INTERFACE cvn_audio_dsp)

# The input streams: down-mix, the microphone and system-audio starts, the
# device layer interface with its scripted fake, and the PulseAudio backend
# (audio/pulse/: libpulse only, so audio tests need no Qt).
pkg_check_modules(CVN_PULSE REQUIRED IMPORTED_TARGET libpulse)

add_library(cvn_audio_pulse STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pulse/pulse_device_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse/pulse_device_host.h
  ${CMAKE_CURRENT_LIST_DIR}/pulse/record_drain.h)
target_link_libraries(cvn_audio_pulse PUBLIC cvn_platform_api PRIVATE PkgConfig::CVN_PULSE)

add_library(cvn_audio_streams STATIC
  ${CMAKE_CURRENT_LIST_DIR}/downmix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/microphone_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_loopback_stream.cpp)
target_link_libraries(cvn_audio_streams PUBLIC cvn_platform_api cvn_audio_pulse)
target_link_libraries(cvn_audio INTERFACE cvn_audio_streams)

# The scripted device host, for tests of every module that starts streams.
add_library(cvn_audio_fake_devices STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/fake/fake_device_host.cpp)
target_link_libraries(cvn_audio_fake_devices PUBLIC cvn_platform_api)

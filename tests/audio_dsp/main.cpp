// Our own entry point: Debian's libwebrtc_audio_processing exports a stray
// `main`, which a test binary could otherwise pick up instead of GoogleTest's.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The executable's entry: hands binary_main to the runtime; binary_main runs
// the back end's start-up on the Qt framework layer and nothing else.
#include "lib/startup.h"
#include "platform/qt/qt_app_builder.h"

namespace {

int binary_main(int argc, char** argv) {
    return cvn::lib::run([argc, argv] { return cvn::platform::make_qt_app_builder(argc, argv); });
}

int program_entry(int argc, char** argv) { return binary_main(argc, argv); }

}  // namespace

int main(int argc, char** argv) { return program_entry(argc, argv); }

// A Windows GUI program's start-up on Linux: the command line goes to the application object
// and to WinMain, whose result is the program's exit status.
#include "platform/vcl/qt/vcl_qt.h"

#include <dlfcn.h>

#include <string>

int main(int argc, char** argv) {
    vcl_qt::SetCommandLine(argc, argv);
    std::string arguments;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) arguments += ' ';
        arguments += argv[i];
    }
    auto* instance = static_cast<HINSTANCE>(dlopen(nullptr, RTLD_NOW));
    constexpr int kShowDefault = 10;
    const int status = WinMain(instance, nullptr, arguments.data(), kShowDefault);
    vcl_qt::FinalizeApplication();
    return status;
}

// A Windows GUI program's start-up on Linux: the command line goes to the application object
// and to WinMain, whose result is the program's exit status.
#include "platform/vcl/qt/vcl_qt.h"

#include <dlfcn.h>

#include <string>

namespace {

// One argument as Windows writes it into a command line, so that WinMain splits it back the
// same way on both systems: quoted when it holds a blank or a quote or is empty, with the
// backslashes before a quote doubled.
std::string QuotedArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + '"';
}

}  // namespace

int main(int argc, char** argv) {
    vcl_qt::SetCommandLine(argc, argv);
    std::string arguments;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) arguments += ' ';
        arguments += QuotedArgument(argv[i]);
    }
    auto* instance = static_cast<HINSTANCE>(dlopen(nullptr, RTLD_NOW));
    constexpr int kShowDefault = 10;
    const int status = WinMain(instance, nullptr, arguments.data(), kShowDefault);
    vcl_qt::FinalizeApplication();
    return status;
}

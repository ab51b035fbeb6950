// The main of GUI test programs: Qt runs offscreen, the application object is initialised
// once, and torn down after the last test.
#include "platform/vcl/qt/vcl_qt.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    vcl_qt::SetCommandLine(argc, argv);
    Application->Initialize();
    const int status = RUN_ALL_TESTS();
    vcl_qt::FinalizeApplication();
    return status;
}

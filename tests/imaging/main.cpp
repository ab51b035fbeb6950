#include "platform/vcl/vcl.h"
#include "platform/vcl/vcl_qt.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    // No display: the image control is a real Qt widget on the offscreen platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    Application->Initialize();
    const int result = RUN_ALL_TESTS();
    vcl_qt::FinalizeApplication();
    return result;
}

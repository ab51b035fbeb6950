// The main of GUI test programs on Windows: the application object is initialised once, and
// the forms a test left are destroyed after the last test.
#include "platform/vcl/vcl.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    Application->Initialize();
    const int status = RUN_ALL_TESTS();
    vcl_backend::ResetApplication();
    return status;
}

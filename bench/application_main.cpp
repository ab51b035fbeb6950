// The main of the benchmarks that run the application object: offscreen, as the GUI tests are.
#include "platform/vcl/vcl.h"
#include "platform/vcl/qt/vcl_qt.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    benchmark::Initialize(&argc, argv);
    Application->Initialize();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vcl_qt::FinalizeApplication();
    return 0;
}

// The main of every GoogleTest binary: runs the tests, then ends the run-time in order
// (rt::shutdown: the HTTP engine's transfers cancelled and its thread joined, the pool's work
// done and its workers joined), so that no thread of ours runs while static objects are
// destroyed and the leak checker looks at the heap.
#include <gtest/gtest.h>

#include "kavro/runtime/runtime.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    kavro::rt::shutdown();
    return code;
}

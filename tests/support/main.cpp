// The test program's entry. Run as `quorvel_tests --helper NAME ARGS...` it
// becomes the helper process NAME (see helper_process.h) and exits with the
// helper's code; otherwise it runs the tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/helper_process.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--helper") {
    std::vector<std::string> args(argv + 3, argv + argc);
    return quorvel::test::RunHelper(argv[2], args);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

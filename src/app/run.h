// Program entry and run driver.
#pragma once

namespace arok {

// Converts the process arguments to UTF-8 and runs one decode; returns the exit code.
int run_main(int argc, char** argv);

}  // namespace arok

// Program entry and run driver.
#pragma once

namespace arok {

// Takes the process arguments (already UTF-8 on this platform; a missing
// argument becomes an empty text) and runs one decode; returns the exit code.
int run_main(int argc, char** argv);

// One run over UTF-8 arguments (argv[0] is the program name). Exit codes:
// 0 success, 1 option error or missing tools, 2 open/probe/layout/codec
// failure, 3 native decoding failure, 4 output failure.
int run(int argc, const char* const* argv);

}  // namespace arok

// Runs a check at every processor level this machine has, so that each
// vector path is compared with the plain one here and now, and says which
// levels it could not run (the plain level always runs).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/cpu_features.h"

namespace arok::test {

template <class Check>
void for_each_cpu_level(Check check) {
  std::string missing;
  for (CpuLevel level : kAllCpuLevels) {
    if (!cpu_supports(level)) {
      missing += missing.empty() ? "" : ", ";
      missing += cpu_level_name(level);
      continue;
    }
    SCOPED_TRACE(::testing::Message() << "cpu level " << cpu_level_name(level));
    check(level);
  }
  if (!missing.empty()) {
    std::printf("[ NOTE     ] levels this processor lacks, not run: %s\n", missing.c_str());
    ::testing::Test::RecordProperty("cpu_levels_not_run", missing);
  }
}

}  // namespace arok::test

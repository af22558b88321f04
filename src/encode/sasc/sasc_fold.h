// Encoder side of scalable channel coding: folds a bed's channels into its
// downmix layers by running a SASC plan forwards, so that the decoder's
// backward pass (apply_sasc_plan) gives the channels back bit-exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/sasc/sasc_planner.h"

namespace arok {

// Runs the plan from the first step to the last over samples
// [start, start + count): a step below layer_limit adds its weighted source
// to its destination (the exact inverse of the decoder's subtraction, same
// Q23 truncation and bit-depth adjustment, 32-bit wrap); a self-rescaling
// step not below the limit is undone by the smallest sample that rescales
// to the wanted value, and fails when no such 32-bit sample exists.
// layer_limit absent acts as 0, as in the decoder.
[[nodiscard]] bool fold_sasc_plan(std::span<std::vector<std::int32_t>> streams,
                                  std::span<const std::uint32_t> bit_depths, std::span<const SascPlanEntry> plan,
                                  std::uint64_t start, std::uint64_t count, std::optional<std::uint32_t> layer_limit,
                                  std::string& error);

}  // namespace arok

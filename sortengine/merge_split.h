// Where a text merge step may be cut in two parts that are merged at once:
// the records below a split key, and the others.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sortengine/merge_plan.h"
#include "sortengine/sort_keys.h"

// For each input of a step, the byte at which its records of key at least
// the split key start.
using TMergeSplit = std::array<std::int64_t, kMaxMergeWays>;

// Takes the key of the record in the middle of the largest of the sorted
// text runs Inputs (the program's own: CR LF line ends, no CR or LF in a
// record) and finds in every input where its records of that key or above
// start. False when the inputs hold fewer than SplitFrom bytes, when either
// part would be empty, or when an input cannot be opened or read (the step
// then runs in one part and meets the failure itself).
bool FindMergeSplit(platform::Env& Env, const std::vector<std::string>& Inputs,
                    std::int64_t SplitFrom, TKeyBuilder& KeyBuilder, TMergeSplit& Split);

// Runs the steps of a merge plan side by side where they do not depend on
// each other.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sortengine/merge_plan.h"
#include "sortengine/merge_step.h"
#include "sortengine/sort_keys.h"

// Runs the steps of Plan, each on a thread of its own with one of
// Mergers and a key builder of its own (here, when no thread can be had).
// Steps start in plan order, each once every step that writes one of its
// inputs is done and a merger is free; Announce is called for each as it
// starts, on this thread, so the progress lines keep plan order. No step
// starts after one has failed. True when every step went well; otherwise
// the first failed step in plan order speaks for all, as it would have
// when the steps ran one after the other: its error is raised again, or
// its reason kept in FailureReason and false returned.
// A step starts only when the processors it needs are free among Threads'
// processors: one, or two for a step in two parts (StepsInTwoParts).
bool RunStepsSideBySide(const TMergePlan& Plan, const std::vector<TStepMerger*>& Mergers,
                        const platform::TThreadBudget& Threads, const TKeyBuilder& KeyBuilder,
                        const std::function<void(const TMergeStep&)>& Announce,
                        std::string& FailureReason);

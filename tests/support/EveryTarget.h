// Runs test code once on each instruction set that Highway compiled the core for and this
// processor has, so that a test can compare what the targets compute.
#pragma once

#include <cstdint>
#include <string>

#include <hwy/targets.h>

// Calls body(name) with the dispatch of the core's vector code limited to one target after the
// other, then allows them all again.
template <typename Body>
void ForEveryTarget(Body body)
{
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        body(std::string(hwy::TargetName(target)));
    }
    hwy::SetSupportedTargetsForTest(0);
}

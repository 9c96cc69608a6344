// Permission cases in tests: root passes every permission check, so whatever must meet one runs
// in a child process as the user nobody (when the tests run as root; otherwise as the user
// running them, whom the permissions already stop).
#pragma once

#include <functional>
#include <string>

// In a child of fork, before anything else: drops to nobody (group nogroup, no supplementary
// groups) when running as root. Only async-signal-safe calls, so it may run between fork and
// exec. False when the switch failed.
bool BecomeNobodyInChild();

// The user id the child runs as: nobody's when the tests run as root, else the current one.
unsigned NobodyUserId();

// Runs work in a forked child after BecomeNobodyInChild and returns what it returned, or a line
// beginning with "child failed" when it could not run or ended abnormally.
std::string RunAsNobody(const std::function<std::string()> &work);

// tarvodctl test --source: sample lines through one configured log source's patterns, as the
// daemon would turn them into events. Takes the words after "test" and returns the exit status.
#pragma once

#include <string>
#include <vector>

// Whether the words after "test" ask for a source test.
bool IsSourceTest(const std::vector<std::string>& args);
int RunSourceTest(const std::vector<std::string>& args, const std::string& configurationPath);

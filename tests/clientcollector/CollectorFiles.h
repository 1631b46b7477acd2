// Reading back the collector's text: groups of "label= HEX" lines separated
// by one empty line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "OsslSm2.h"

namespace clientcollector {

struct Line {
    std::string label;  // without the "= " that ends it
    std::string value;
};
using Group = std::vector<Line>;

std::vector<Group> parseGroups(const std::string &text);
std::vector<std::string> labelsOf(const Group &group);
// The value of the labelled line as bytes; fails the test when it is missing.
Bytes valueOf(const Group &group, const std::string &label);
std::string readFile(const std::string &path);

}  // namespace clientcollector

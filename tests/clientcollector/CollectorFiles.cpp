/*
 * Turns the collector's text back into values a test can check. The text is cut into groups at
 * empty lines and each line is cut at the first "= " into label and value; valueOf() then decodes
 * a single value from hexadecimal. Malformed text is recorded as a failure of the running test,
 * and the caller still gets what could be read.
 */
#include "CollectorFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace clientcollector {

namespace {

// Keeps empty parts, so "a\n" gives "a" and "". On the last part end is npos, and the huge count
// makes substr take the rest.
std::vector<std::string> split(const std::string &text, const std::string &separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + separator.size();
    }
}

}  // namespace

std::vector<Group> parseGroups(const std::string &text) {
    std::vector<Group> groups;
    for (const std::string &block : split(text, "\n\n")) {
        Group group;
        for (const std::string &line : split(block, "\n")) {
            const size_t cut = line.find("= ");
            EXPECT_NE(cut, std::string::npos) << "unlabelled line: " << line;
            // The check above does not stop the function, so the bad line has to be left out here;
            // cut + 2 would wrap around.
            if (cut == std::string::npos) continue;
            group.push_back({line.substr(0, cut), line.substr(cut + 2)});
        }
        groups.push_back(group);
    }
    return groups;
}

std::vector<std::string> labelsOf(const Group &group) {
    std::vector<std::string> labels;
    for (const Line &line : group) labels.push_back(line.label);
    return labels;
}

// Takes the first line with the label.
Bytes valueOf(const Group &group, const std::string &label) {
    for (const Line &line : group) {
        if (line.label != label) continue;
        EXPECT_EQ(line.value.find_first_not_of("0123456789ABCDEF"), std::string::npos)
            << label << " is not upper-case hexadecimal: " << line.value;
        EXPECT_EQ(line.value.size() % 2, 0u) << label;
        return fromHex(line.value);
    }
    ADD_FAILURE() << "no line labelled " << label;
    return {};
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace clientcollector

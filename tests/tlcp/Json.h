// A small JSON reader for the recorded handshake vectors: objects, arrays,
// strings (with \n, \", \\ and \uXXXX below 0x80), numbers, true, false, null.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tlcptest {

struct Json {
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    Kind kind = Kind::kNull;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    const Json &operator[](const std::string &key) const;
    const Json &operator[](size_t index) const { return items.at(index); }
    bool has(const std::string &key) const { return fields.count(key) != 0; }
    const std::string &str() const { return text; }
    int integer() const { return static_cast<int>(number); }
    size_t size() const { return kind == Kind::kArray ? items.size() : fields.size(); }
};

// Throws std::runtime_error on malformed input.
Json parseJson(const std::string &text);
Json loadJsonFile(const std::string &path);

}  // namespace tlcptest

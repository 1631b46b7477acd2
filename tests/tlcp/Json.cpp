/*
 * Turns JSON text into a tree of Json values by recursive descent over one string with a single
 * read position. A document is one value followed by nothing but whitespace; value() picks its
 * branch from the first non-blank character and calls itself for members and elements. Loading a
 * file reads it whole and then takes the same path as text in memory. A failure leaves by
 * exception, so no partial tree is returned.
 */
#include "Json.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tlcptest {

namespace {

class Parser {
public:
    explicit Parser(const std::string &s) : s_(s) {}

    // For "1 2", value() stops at offset 1, skipSpace() moves to 2, and the message is "json:
    // trailing data at 2".
    Json document() {
        Json v = value();
        skipSpace();
        if (pos_ != s_.size()) error("trailing data");
        return v;
    }

private:
    [[noreturn]] void error(const char *what) {
        throw std::runtime_error(std::string("json: ") + what + " at " + std::to_string(pos_));
    }
    void skipSpace() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' ||
                                    s_[pos_] == '\t'))
            ++pos_;
    }
    // On return pos_ is on a non-blank character inside the text; literal() and the number branch
    // in value() rely on that.
    char peek() {
        skipSpace();
        if (pos_ >= s_.size()) error("unexpected end");
        return s_[pos_];
    }
    void expect(char c) {
        if (peek() != c) error("unexpected character");
        ++pos_;
    }
    bool literal(const char *word) {
        const std::string w(word);
        if (s_.compare(pos_, w.size(), w) != 0) return false;
        pos_ += w.size();
        return true;
    }

    Json value() {
        Json v;
        char c = peek();
        if (c == '{') {
            v.kind = Json::Kind::kObject;
            ++pos_;
            if (peek() == '}') return ++pos_, v;
            for (;;) {
                std::string key = string();
                expect(':');
                // A repeated key overwrites the earlier value. After a comma another quoted key is
                // required, so {"a":1,} is rejected.
                v.fields[key] = value();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = Json::Kind::kArray;
            ++pos_;
            if (peek() == ']') return ++pos_, v;
            for (;;) {
                v.items.push_back(value());
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = Json::Kind::kString;
            v.text = string();
            return v;
        }
        if (literal("true")) {
            v.kind = Json::Kind::kBool;
            v.boolean = true;
            return v;
        }
        if (literal("false")) {
            v.kind = Json::Kind::kBool;
            return v;
        }
        if (literal("null")) return v;
        size_t used = 0;
        v.kind = Json::Kind::kNumber;
        try {
            // At most 32 characters are copied per number, and used tells how many belonged to it:
            // for "12, 3]" it is 2, leaving pos_ at the comma.
            v.number = std::stod(s_.substr(pos_, 32), &used);
        } catch (const std::exception &) {
            error("bad number");
        }
        pos_ += used;
        return v;
    }

    // Blanks before the opening quote are skipped, but the body is read straight from s_, so
    // spaces inside it are kept.
    std::string string() {
        expect('"');
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= s_.size()) error("bad escape");
            char e = s_[pos_++];
            switch (e) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case '"': case '\\': case '/': out.push_back(e); break;
            case 'u': {
                if (pos_ + 4 > s_.size()) error("bad escape");
                unsigned long code = std::stoul(s_.substr(pos_, 4), nullptr, 16);
                pos_ += 4;
                if (code >= 0x80) error("non-ASCII escape");
                out.push_back(static_cast<char>(code));
                break;
            }
            default: error("bad escape");
            }
        }
        if (pos_ >= s_.size()) error("unterminated string");
        ++pos_;
        return out;
    }

    // A reference, not a copy: the text must outlive the parser.
    const std::string &s_;
    size_t pos_ = 0;
};

}  // namespace

// A value that is not an object has no parsed fields, so looking up a key in it throws as well.
const Json &Json::operator[](const std::string &key) const {
    auto it = fields.find(key);
    if (it == fields.end()) throw std::runtime_error("json: no field " + key);
    return it->second;
}

Json parseJson(const std::string &text) { return Parser(text).document(); }

Json loadJsonFile(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    // An empty file yields an empty string, which the parser rejects with "unexpected end".
    ss << in.rdbuf();
    return parseJson(ss.str());
}

}  // namespace tlcptest

#include "command/SecretOptions.h"

#include <algorithm>
#include <vector>

#include "command/CommandTable.h"
#include "console/LineSplit.h"

namespace ClientCommand {

namespace {

struct SecretRule {
    const char *command;
    // Short options ("-p") and long options ("--pin") whose value is a secret.
    std::vector<std::string> options;
    // The command's parser also accepts its secrets as positional words, so
    // any argument may be one.
    bool anyArgument;
};

// Keep in step with the option parsers of the commands.
const std::vector<SecretRule> &secretRules() {
    static const std::vector<SecretRule> rules = {
        {"open", {"--pin"}, false},
        {"login", {"-p", "--passwd"}, false},
        {"init", {"-p", "--password", "-n", "--new", "-d", "--devAuth"}, false},
        {"passwd", {"-o", "--old", "-n", "--new"}, false},
        {"usermgr", {"-p", "--passwd", "-n", "--new"}, false},
        {"devauth", {"-o", "--old", "-n", "--new"}, false},
        {"client", {"-k", "--keyauth", "-p", "--pin", "--oldpin", "--newpin"}, true},
        {"sm2decrypt", {"--pass"}, true},
        {"sm4mac", {"-k", "--key"}, true},
        {"sm4encrypt", {"-k", "--key"}, true},
        {"sm4decrypt", {"-k", "--key"}, true},
    };
    return rules;
}

const std::vector<std::string> &allSecretOptions() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> options;
        for (const SecretRule &rule : secretRules()) {
            options.insert(options.end(), rule.options.begin(), rule.options.end());
        }
        return options;
    }();
    return all;
}

// Like the argument split, but any white space separates: whichever way the
// line is cut, a secret option must be seen.
std::vector<std::string> splitQuotedWords(const std::string &line) {
    std::vector<std::string> words;
    std::string current;
    bool quoted = false;
    for (char c : line) {
        const bool blank =
            c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (c == '"') {
            quoted = !quoted;
        } else if (blank && !quoted) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

bool givesOption(const std::string &word, const std::string &option) {
    if (option.rfind("--", 0) == 0) {
        return word == option || word.rfind(option + "=", 0) == 0;
    }
    // A group of short options: "-xp value" or "-pvalue". A letter that is only
    // part of another option's value here is a harmless false alarm.
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
    return word.find(option[1], 1) != std::string::npos;
}

bool carriesSecret(const std::vector<std::string> &words, const std::vector<std::string> &options,
                   bool anyArgument) {
    if (anyArgument && words.size() > 1) return true;
    for (std::size_t i = 1; i < words.size(); ++i) {
        for (const std::string &option : options) {
            if (givesOption(words[i], option)) return true;
        }
    }
    return false;
}

}  // namespace

bool keepInHistory(const std::string &line) {
    const std::vector<std::string> names = CppReadline::splitWords(line);
    if (names.empty()) return true;
    const auto &rules = secretRules();
    auto rule = std::find_if(rules.begin(), rules.end(),
                             [&](const SecretRule &r) { return names.front() == r.command; });
    static const std::vector<std::string> none;
    const std::vector<std::string> *options = &allSecretOptions();
    bool anyArgument = false;
    if (rule != rules.end()) {
        options = &rule->options;
        anyArgument = rule->anyArgument;
    } else {
        const auto &table = commandTable();
        const bool known = std::any_of(table.begin(), table.end(), [&](const CommandEntry &e) {
            return e.handler != nullptr && names.front() == e.name;
        });
        if (known) options = &none;
    }
    for (const auto &words : {CppReadline::splitArguments(line), splitQuotedWords(line)}) {
        if (carriesSecret(words, *options, anyArgument)) return false;
    }
    return true;
}

}  // namespace ClientCommand

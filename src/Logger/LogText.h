// Text that a caller chose (account names, file names, peer messages) goes
// into log records through the printf arguments of a log call. In the audit
// trail the record is the value of a msg='...' field, followed by the fields
// that the audit layer adds itself; a caller's quote, apostrophe or "=" would
// end that value early or start a field of its own there (a second exe field,
// or text shaped like a whole record). Such text is therefore written in hex,
// the way the audit system writes untrusted values; everything else, ordinary
// names among them, stays as it is.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

// True when text cannot stand as it is in an audit message: it holds a control
// byte, an apostrophe, a double quote or "=", or it begins like the hex form.
bool logTextNeedsEncoding(const char *text);

// The text unchanged when it may stand as it is, else AUDIT_HEX_MARK followed
// by its bytes in upper-case hex (two digits each).
std::string encodeLogText(const char *text);

// Marks the hex form of a caller's text, e.g. "hex:613D62" for "a=b". Text
// that begins like this is itself encoded, so that the mark is never ambiguous.
constexpr const char AUDIT_HEX_MARK[] = "hex:";

namespace log_text {

// One string argument of a log call, encoded for the record; lives until the
// end of the call's full expression.
class Encoded {
  public:
    explicit Encoded(const char *text) : isNull_(text == nullptr) {
        if (!isNull_) text_ = encodeLogText(text);
    }
    const char *get() const { return isNull_ ? nullptr : text_.c_str(); }

  private:
    bool isNull_;
    std::string text_;
};

template <typename T>
constexpr bool isText = std::is_same<std::decay_t<T>, const char *>::value ||
                        std::is_same<std::decay_t<T>, char *>::value;

// Strings become Encoded holders, every other argument passes unchanged.
template <typename T>
auto hold(T &&value) -> std::conditional_t<isText<T>, Encoded, std::decay_t<T>> {
    return std::conditional_t<isText<T>, Encoded, std::decay_t<T>>(std::forward<T>(value));
}
inline const char *pass(const Encoded &text) { return text.get(); }
template <typename T>
T pass(const T &value) {
    return value;
}

}  // namespace log_text

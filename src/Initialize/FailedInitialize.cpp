/*
 * Picks the module's settlement after a failed Initialize from a table searched top down. It only
 * computes: the key is not asked and no state is written, so applying the returned Settlement is
 * left to the caller.
 */
#include "Initialize/FailedInitialize.h"

#include "manager/ModuleState.h"

namespace {

// One bit per KeyHolding value, so that a single row can accept several holdings.
enum Holdings : unsigned {
    NO_ANSWER = 1u << static_cast<unsigned>(KeyHolding::UNREACHABLE),
    BLANK_OR_HALF = 1u << static_cast<unsigned>(KeyHolding::NO_APPLICATION) |
                    1u << static_cast<unsigned>(KeyHolding::HALF_MADE),
    WHOLE_OR_UNREAD = 1u << static_cast<unsigned>(KeyHolding::COMPLETE) |
                      1u << static_cast<unsigned>(KeyHolding::UNKNOWN),
};

enum class Before { UNINITIALIZED, ANY };
enum class Step { OPENING, ANY };

// A row matches when all three conditions hold. A row with a narrower condition must stand before
// the ANY row for the same holdings, or it would never be reached.
struct Row {
    Before before;
    unsigned holdings;
    Step step;
    Settlement settlement;
};

constexpr Settlement WITHOUT_DEVICE = {StateAfter::FAULT, AdminAfter::AS_IT_IS,
                                       InitPasswordAfter::AS_IT_IS};
constexpr Settlement UNINITIALIZED_KEEPING_PASSWORD = {
    StateAfter::UNINITIALIZED, AdminAfter::NOT_INITIALIZED, InitPasswordAfter::CURRENT_OR_NEW};
constexpr Settlement UNINITIALIZED_NEW_PASSWORD = {
    StateAfter::UNINITIALIZED, AdminAfter::NOT_INITIALIZED, InitPasswordAfter::NEW};
constexpr Settlement SELF_TESTED = {StateAfter::BY_SELF_TEST, AdminAfter::FROM_ACCOUNT_RECORD,
                                    InitPasswordAfter::NONE};

// First matching row wins (the table of FailedInitialize.h).
constexpr Row ROWS[] = {
    {Before::ANY, NO_ANSWER, Step::ANY, WITHOUT_DEVICE},
    {Before::UNINITIALIZED, BLANK_OR_HALF, Step::ANY, UNINITIALIZED_KEEPING_PASSWORD},
    {Before::ANY, BLANK_OR_HALF, Step::ANY, UNINITIALIZED_NEW_PASSWORD},
    {Before::ANY, WHOLE_OR_UNREAD, Step::OPENING, UNINITIALIZED_KEEPING_PASSWORD},
    {Before::ANY, WHOLE_OR_UNREAD, Step::ANY, SELF_TESTED},
};

}  // namespace

// Example: state 2 before and HALF_MADE now. The first row lacks the holding's bit, the second
// wants state 1, the third matches and gives UNINITIALIZED with a new password, whatever the step.
Settlement settlementAfterFailure(int stateBefore, KeyHolding holding, FailedStep step) {
    const unsigned held = 1u << static_cast<unsigned>(holding);
    for (const Row &row : ROWS) {
        if (row.before == Before::UNINITIALIZED && stateBefore != STATE_UNINITIALIZED) continue;
        if ((row.holdings & held) == 0) continue;
        if (row.step == Step::OPENING && step != FailedStep::OPENING) continue;
        return row.settlement;
    }
    // Not reached: the rows cover every holding and step.
    return UNINITIALIZED_NEW_PASSWORD;
}

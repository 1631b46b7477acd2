// Prints, one per line, the text of every audit record of one executable found
// in an audit log, read with libauparse the way the daemon reads its own trail.
// Usage: qelm_audit_records LOG EXE
#include <auparse.h>

#include <cstdio>

int main(int argc, char *argv[]) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s LOG EXE\n", argv[0]);
        return 2;
    }
    auparse_state_t *au = auparse_init(AUSOURCE_FILE, argv[1]);
    if (au == nullptr) {
        perror("auparse_init");
        return 1;
    }
    int rc = 0;
    if (ausearch_add_interpreted_item(au, "exe", "=", argv[2], AUSEARCH_RULE_CLEAR) != 0 ||
        ausearch_set_stop(au, AUSEARCH_STOP_EVENT) != 0) {
        perror("ausearch");
        rc = 1;
    } else {
        while (ausearch_next_event(au) > 0) {
            const char *text = auparse_get_record_text(au);
            if (text != nullptr) printf("%s\n", text);
        }
    }
    auparse_destroy(au);
    return rc;
}

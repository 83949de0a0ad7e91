/*
 * The PAM module's scanner of HubD's answer, fed any answer body. It must
 * read nothing outside the body, and either find put_env (0 when absent,
 * never negative) or refuse the body with its one log line and -1.
 *
 * The module's own source is compiled in, so that its static scanner is the
 * one under test; its log calls are counted here instead of reaching syslog.
 */

#define pam_syslog fuzz_pam_syslog
#include "pam_nivra_session.c"
#undef pam_syslog

#include <stdarg.h>

static int parse_refusals;
static int other_lines;

void fuzz_pam_syslog(const pam_handle_t* pamh, int priority, const char* fmt, ...)
{
    (void)pamh;
    if (priority == LOG_ERR && strcmp(fmt, "cannot parse protobuf message") == 0)
        ++parse_refusals;
    else
        ++other_lines;
}

#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                              \
            abort();                                                                                                   \
        }                                                                                                              \
    } while (0)

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    /* A copy of exactly the body's size: a read past its end is caught. */
    unsigned char* body = malloc(size > 0 ? size : 1);
    int32_t put_env = -1;
    int rc;

    CHECK(body != NULL);
    if (size > 0)
        memcpy(body, data, size);
    parse_refusals = 0;
    other_lines = 0;
    rc = scan_put_env(NULL, body, size, &put_env);
    free(body);

    CHECK(other_lines == 0);
    if (rc == 0) {
        CHECK(put_env >= 0);
        CHECK(parse_refusals == 0);
    } else {
        CHECK(rc == -1);
        CHECK(parse_refusals == 1);
    }
    return 0;
}

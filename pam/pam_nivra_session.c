/*
 * pam_nivra_session: tells HubD over its admin socket that a login session
 * opens, closes or is cleaned up, and publishes the paths of the session
 * process's sockets when HubD says the login's mount namespace has one.
 *
 * The two messages are encoded and decoded by hand: the module runs inside
 * every login process and must not drag a protobuf runtime in with it.
 */

#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pwd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <security/pam_ext.h>
#include <security/pam_modules.h>

#define DEFAULT_ADMIN_SOCKET "/var/run/.nivra.admin"
#define MNT_NS_PATH "/proc/self/ns/mnt"
/* Writing a uid here sets the login uid of the calling process itself, so the module has to do it
   from inside the login process. */
#define LOGINUID_PATH "/proc/self/loginuid"
/* %ju is the inode number of the mount namespace: the session process names
 * its work directory after the same number. */
#define ENV_FILE_FORMAT "/tmp/.nivra.session.env.%ju"
/* Each of these is a complete NAME=value string. It goes to pam_putenv() as it is and, behind
   "export ", into the env file. */
#define PUBLIC_VAR_FORMAT "NVR_PUBLIC_SOCKET=/tmp/nvr-%ju/run/.public"
#define ADMIN_VAR_FORMAT "NVR_ADMIN_SOCKET=/tmp/nvr-%ju/run/.admin"

#define ANSWER_BUDGET_SEC 30 /* for the whole answer, shared by every wait */
/* The largest frame that any link of the system accepts; the peer's length
 * must not decide how much the login process allocates. */
#define MAX_ANSWER_SIZE (64u * 1024u * 1024u)
#define PWBUF_INITIAL_SIZE 1024
/* The value of (uid_t)-1, which the kernel uses for "no login uid set"; it can't stand for a real
   user. */
#define NO_LOGIN_UID ((uid_t)4294967295u)

/* Admin2HubdMessage: key of field 1 (tag) and of field 131 (pid), both varints. */
#define KEY_TAG 0x08u
/* Field 131 as a varint has the key 131 << 3 = 1048, which needs two varint bytes: the low seven
   bits 0x18 with the continuation bit give 0x98, and 1048 >> 7 gives 0x08. */
#define KEY_PID_1 0x98u
#define KEY_PID_2 0x08u
#define FIELD_PUT_ENV 150u /* Hubd2AdminMessage.put_env */

enum session_type { TYPE_NONE = 0, TYPE_OPEN = 1, TYPE_CLOSE = 2, TYPE_CLEANUP = 3 };

/* admin_socket points either at the default literal or into the argv string of the option, so it
   is never freed and lives no longer than argv. */
struct module_options {
    enum session_type type;
    const char* admin_socket;
    int nologin;
};

/* The default branch serves TYPE_CLEANUP. TYPE_NONE doesn't get this far, because
   parse_module_options() refuses it and the hooks pass on only the types they handle. */
static uint32_t request_tag(enum session_type type)
{
    switch (type) {
    case TYPE_OPEN: return 150;  /* OPEN_SESSION_REQUEST */
    case TYPE_CLOSE: return 151; /* CLOSE_SESSION_REQUEST */
    default: return 152;         /* CLEANUP_SESSIONS_REQUEST */
    }
}

/* Fills *opts with defaults first, then lets each option overwrite them, so a repeated option
   takes its last value. An unknown option is only logged, while a bad or absent type fails the
   hook, since nothing sensible could be sent without it. */
static int parse_module_options(pam_handle_t* pamh, int argc, const char** argv, struct module_options* opts)
{
    static const char type_prefix[] = "type=";
    static const char socket_prefix[] = "admin_socket=";
    int i;

    opts->type = TYPE_NONE;
    opts->admin_socket = DEFAULT_ADMIN_SOCKET;
    opts->nologin = 0;

    for (i = 0; i < argc; ++i) {
        const char* arg = argv[i];

        /* sizeof counts the terminating NUL, hence the - 1: only the prefix is compared, and the
           value starts right behind it. */
        if (strncmp(arg, type_prefix, sizeof(type_prefix) - 1) == 0) {
            const char* value = arg + sizeof(type_prefix) - 1;

            if (strcmp(value, "open") == 0) {
                opts->type = TYPE_OPEN;
            } else if (strcmp(value, "close") == 0) {
                opts->type = TYPE_CLOSE;
            } else if (strcmp(value, "cleanup") == 0) {
                opts->type = TYPE_CLEANUP;
            } else {
                pam_syslog(pamh, LOG_ERR, "bad option: %s", arg);
                return -1;
            }
        } else if (strncmp(arg, socket_prefix, sizeof(socket_prefix) - 1) == 0) {
            opts->admin_socket = arg + sizeof(socket_prefix) - 1;
        } else if (strcmp(arg, "nologin") == 0) {
            opts->nologin = 1;
        } else {
            pam_syslog(pamh, LOG_WARNING, "unsupported option: %s", arg);
        }
    }

    if (opts->type == TYPE_NONE) {
        pam_syslog(pamh, LOG_ERR, "'type' option is required");
        return -1;
    }
    return 0;
}

static int mount_ns_inode(pam_handle_t* pamh, uintmax_t* inode)
{
    struct stat st;

    /* stat() follows the /proc link, so st_ino is the inode of the namespace itself and is the
       same for processes that share that namespace. */
    if (stat(MNT_NS_PATH, &st) < 0) {
        pam_syslog(pamh, LOG_ERR, "stat failed: %s: %s", strerror(errno), MNT_NS_PATH);
        return -1;
    }
    *inode = (uintmax_t)st.st_ino;
    return 0;
}

static int unlink_env_file(pam_handle_t* pamh, const char* name)
{
    /* A file that is already gone is the state the caller wants, so ENOENT and ENOTDIR count as
       success. */
    if (unlink(name) < 0 && errno != ENOENT && errno != ENOTDIR) {
        pam_syslog(pamh, LOG_ERR, "unlink failed: %s: %s", strerror(errno), name);
        return -1;
    }
    return 0;
}

static int remove_env_file(pam_handle_t* pamh)
{
    char name[64];
    uintmax_t inode;

    if (mount_ns_inode(pamh, &inode) < 0)
        return -1;
    /* The fixed part has 24 characters and a 64-bit inode at most 20 digits, so the name always
       fits in 64 bytes. */
    snprintf(name, sizeof(name), ENV_FILE_FORMAT, inode);
    return unlink_env_file(pamh, name);
}

/* Sockets are written with MSG_NOSIGNAL: a HubD that went away must fail the
 * hook, not kill the login process with SIGPIPE. */
static int write_exact_fd(pam_handle_t* pamh, int fd, const void* data, size_t size, int is_socket)
{
    const unsigned char* p = data;

    /* One call may take only part of the data, so the loop advances by what was accepted until
       nothing is left. An interrupted call is simply repeated. */
    while (size > 0) {
        ssize_t n = is_socket ? send(fd, p, size, MSG_NOSIGNAL) : write(fd, p, size);

        if (n < 0) {
            if (errno == EINTR)
                continue;
            pam_syslog(pamh, LOG_ERR, "write failed: %s", strerror(errno));
            return -1;
        }
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

static int write_loginuid(pam_handle_t* pamh, uid_t uid)
{
    char text[16];
    int fd, rc;

    fd = open(LOGINUID_PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        pam_syslog(pamh, LOG_ERR, "open failed: %s: %s", strerror(errno), LOGINUID_PATH);
        return -1;
    }
    /* The largest 32-bit uid has ten digits, so 16 bytes hold the text and its NUL. The NUL is not
       written. */
    snprintf(text, sizeof(text), "%u", (unsigned)uid);
    rc = write_exact_fd(pamh, fd, text, strlen(text), 0);
    close(fd);
    return rc;
}

/* The daemon names the session's user by the login uid of the login process. */
static int set_login_uid(pam_handle_t* pamh)
{
    const char* user = NULL;
    struct passwd pw;
    struct passwd* found = NULL;
    size_t size = PWBUF_INITIAL_SIZE;
    char* buf;
    uid_t uid;
    int rc;

    rc = pam_get_user(pamh, &user, NULL);
    if (rc != PAM_SUCCESS || user == NULL) {
        pam_syslog(pamh, LOG_ERR, "pam_get_user failed: %s", pam_strerror(pamh, rc));
        return -1;
    }

    buf = malloc(size);
    if (buf == NULL) {
        pam_syslog(pamh, LOG_ERR, "malloc failed: %s", strerror(errno));
        return -1;
    }
    /* ERANGE means the buffer is too small for the entry's strings, so the lookup is repeated with
       twice the size: 1024, 2048, 4096 and so on. Any other result ends the loop and is sorted out
       below. */
    while ((rc = getpwnam_r(user, &pw, buf, size, &found)) == ERANGE) {
        /* The size check keeps the doubling from wrapping round. A failed realloc() leaves the old
           buffer allocated, which is why it is still freed on that path. */
        char* bigger = size <= SIZE_MAX / 2 ? realloc(buf, size * 2) : NULL;

        if (bigger == NULL) {
            if (size > SIZE_MAX / 2)
                errno = ENOMEM;
            pam_syslog(pamh, LOG_ERR, "realloc failed: %s", strerror(errno));
            free(buf);
            return -1;
        }
        buf = bigger;
        size *= 2;
    }
    if (rc != 0) {
        pam_syslog(pamh, LOG_ERR, "getpwnam_r failed: %s", strerror(rc));
        free(buf);
        return -1;
    }
    /* A missing user is not an error to getpwnam_r(): it returns 0 and leaves found NULL, so this
       needs its own check. */
    if (found == NULL) {
        pam_syslog(pamh, LOG_ERR, "user not found: %s", user);
        free(buf);
        return -1;
    }
    /* The string members of pw point into buf. Only the number is copied out, before the buffer
       goes. */
    uid = pw.pw_uid;
    free(buf);

    if (uid == NO_LOGIN_UID)
        return -1;
    return write_loginuid(pamh, uid);
}

/* Returns a connected stream socket that the caller must close, or -1 with the socket already
   closed here. */
static int connect_admin_socket(pam_handle_t* pamh, const char* path)
{
    struct sockaddr_un addr;
    size_t len = strlen(path);
    int fd, rc;

    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        pam_syslog(pamh, LOG_ERR, "socket failed: %s", strerror(errno));
        return -1;
    }

    /* A longer path is cut, so that the address stays NUL-terminated. */
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (len > sizeof(addr.sun_path) - 1)
        len = sizeof(addr.sun_path) - 1;
    memcpy(addr.sun_path, path, len);

    do {
        rc = connect(fd, (const struct sockaddr*)&addr, sizeof(addr));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        pam_syslog(pamh, LOG_ERR, "connect failed: %s: %s", strerror(errno), path);
        close(fd);
        return -1;
    }
    return fd;
}

/* Writes seven bits per byte, lowest group first, with the top bit set on each byte but the last.
   150 becomes 0x96 0x01. A 32-bit value takes at most five bytes, and the caller must have room
   for them. */
static size_t encode_varint(unsigned char* out, uint32_t value)
{
    size_t n = 0;

    while (value >= 0x80u) {
        out[n++] = (unsigned char)(value | 0x80u);
        value >>= 7;
    }
    out[n++] = (unsigned char)value;
    return n;
}

/* Reads one varint and moves *pos past it. The bytes 0xB0 0x09 give 0x30 + (9 << 7) = 1200. Input
   that ends before a byte without the top bit gives -1, with *value untouched and *pos already at
   the end. */
static int decode_varint(const unsigned char** pos, const unsigned char* end, uint64_t* value)
{
    uint64_t result = 0;
    unsigned shift = 0;

    while (*pos < end) {
        unsigned char byte = *(*pos)++;

        /* Groups beyond bit 63 add nothing. */
        if (shift < 64) {
            result |= (uint64_t)(byte & 0x7fu) << shift;
            shift += 7;
        }
        if ((byte & 0x80u) == 0) {
            *value = result;
            return 0;
        }
    }
    return -1;
}

/* Sends a length prefix and then the body. Opening a session for pid 300 gives the seven bytes 08
   96 01 98 08 AC 02; a cleanup is just 08 98 01, since it concerns no particular process. */
static int send_session_request(pam_handle_t* pamh, int fd, enum session_type type, pid_t pid)
{
    /* The longest body is 1 byte of tag key, 2 of tag, 2 of pid key and 5 of pid, 10 in total. */
    unsigned char body[16];
    uint32_t length;
    size_t n = 0;

    body[n++] = KEY_TAG;
    n += encode_varint(body + n, request_tag(type));
    if (type != TYPE_CLEANUP) {
        body[n++] = KEY_PID_1;
        body[n++] = KEY_PID_2;
        n += encode_varint(body + n, (uint32_t)pid);
    }

    /* The prefix is a 32-bit count of the body bytes in host byte order, not counting itself.
       read_response() expects the same form. */
    length = (uint32_t)n;
    if (write_exact_fd(pamh, fd, &length, sizeof(length), 1) < 0)
        return -1;
    return write_exact_fd(pamh, fd, body, n, 1);
}

/* select() shortens *timeout by the time it waited, so every read of one
 * exchange draws on the same budget. */
static int read_exact_nonblock_fd(pam_handle_t* pamh, int fd, void* data, size_t size, struct timeval* timeout)
{
    unsigned char* p = data;
    size_t done = 0;
    int flags, rc = 0;

    /* The old flags are kept so that they can be put back at the end. Non-blocking mode matters
       because a read() that blocked after select() would escape the time budget. */
    flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        pam_syslog(pamh, LOG_ERR, "fcntl failed: %s", strerror(errno));
        return -1;
    }

    /* FD_SET() on a descriptor at or above FD_SETSIZE writes outside the set. Setting rc instead
       of returning skips the loop but still restores the flags below. */
    if (fd >= FD_SETSIZE) {
        pam_syslog(pamh, LOG_ERR, "read_exact_nonblock_fd failed: file descriptor number exceeds limit");
        rc = -1;
    }
    while (rc == 0 && done < size) {
        fd_set readable;
        ssize_t n;
        int ready;

        /* select() overwrites the set with its result, so it has to be rebuilt in each round. */
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        ready = select(fd + 1, &readable, NULL, NULL, timeout);
        if (ready == 0) {
            pam_syslog(pamh, LOG_ERR, "read_exact_nonblock_fd failed: timeout expired");
            rc = -1;
            break;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            pam_syslog(pamh, LOG_ERR, "select failed: %s", strerror(errno));
            rc = -1;
            break;
        }

        /* A short read just moves done forward, and a would-block or interrupted read goes back to
           select(). End of file before size bytes is an error, because the frame is then
           incomplete. */
        n = read(fd, p + done, size - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n == 0) {
            pam_syslog(pamh, LOG_ERR, "read failed: end of file");
            rc = -1;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            pam_syslog(pamh, LOG_ERR, "read failed: %s", strerror(errno));
            rc = -1;
        }
    }

    if (fcntl(fd, F_SETFL, flags) < 0) {
        pam_syslog(pamh, LOG_ERR, "fcntl failed: %s", strerror(errno));
        rc = -1;
    }
    return rc;
}

/* On success *answer is a heap buffer that the caller must free, even when *size is 0. On failure
   neither output is set and nothing is left to free. */
static int read_response(pam_handle_t* pamh, int fd, unsigned char** answer, size_t* size)
{
    /* Both reads below share this one value: if the length takes 10 seconds to arrive, 20 remain
       for the body. */
    struct timeval timeout = {ANSWER_BUDGET_SEC, 0};
    uint32_t length;
    unsigned char* buf;

    if (read_exact_nonblock_fd(pamh, fd, &length, sizeof(length), &timeout) < 0)
        return -1;
    if (length > MAX_ANSWER_SIZE) {
        pam_syslog(pamh, LOG_ERR, "read_response failed: message length %" PRIu32 " exceeds limit", length);
        return -1;
    }

    /* An empty answer is read as an empty body; malloc(0) may give NULL. */
    buf = malloc(length > 0 ? length : 1);
    if (buf == NULL) {
        pam_syslog(pamh, LOG_ERR, "malloc failed: %s", strerror(errno));
        return -1;
    }
    if (read_exact_nonblock_fd(pamh, fd, buf, length, &timeout) < 0) {
        free(buf);
        return -1;
    }
    *answer = buf;
    *size = length;
    return 0;
}

/* Finds put_env (field 150) in a Hubd2AdminMessage; every other field is
 * skipped unexamined, and the first varint field 150 counts. */
static int scan_put_env(pam_handle_t* pamh, const unsigned char* data, size_t size, int32_t* put_env)
{
    const unsigned char* pos = data;
    const unsigned char* end = data + size;

    *put_env = 0;
    while (pos < end) {
        uint64_t key, value;

        if (decode_varint(&pos, end, &key) < 0)
            goto bad;
        /* The low three bits of a key are the wire type and the rest is the field number: 1200 & 7
           is 0, a varint, and 1200 >> 3 is 150. The type alone tells how many bytes to skip. */
        switch (key & 7u) {
        case 0:
            /* The value is decoded before the field number is looked at, since an unwanted varint
               must be stepped over as well. */
            if (decode_varint(&pos, end, &value) < 0)
                goto bad;
            if ((key >> 3) == FIELD_PUT_ENV) {
                uint32_t low = (uint32_t)value;

                /* Only the low 32 bits count, as for a protobuf int32. A set bit 31 would make the
                   number negative, and that is refused as a malformed message. */
                if (low & 0x80000000u)
                    goto bad;
                *put_env = (int32_t)low;
                return 0;
            }
            break;
        case 1:
            /* Comparing the bytes that remain, rather than moving pos first, keeps pos from ever
               passing end. */
            if ((size_t)(end - pos) < 8)
                goto bad;
            pos += 8;
            break;
        case 2:
            /* The length comes from the peer and may be any 64-bit number, so it is compared in 64
               bits before it is added to pos. */
            if (decode_varint(&pos, end, &value) < 0 || value > (uint64_t)(end - pos))
                goto bad;
            pos += value;
            break;
        case 5:
            if ((size_t)(end - pos) < 4)
                goto bad;
            pos += 4;
            break;
        /* The group types 3 and 4 and the undefined 6 and 7 have no length known here, so parsing
           can't go on past them. */
        default: goto bad;
        }
    }
    /* A message that ends cleanly without the field, an empty one included, leaves put_env at 0,
       which the caller takes as "publish nothing". */
    return 0;

bad:
    pam_syslog(pamh, LOG_ERR, "cannot parse protobuf message");
    return -1;
}

/* Root writes this file in a world-writable directory under a name anyone
 * can predict: never follow or reuse whatever already stands there. */
static int create_env_file(pam_handle_t* pamh, const char* name)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(name, flags, 0644);

    /* One retry only: if the name is taken again between the unlink and the second open, O_EXCL
       makes that open fail and the error is reported. */
    if (fd < 0 && errno == EEXIST) {
        if (unlink_env_file(pamh, name) < 0)
            return -1;
        fd = open(name, flags, 0644);
    }
    if (fd < 0)
        pam_syslog(pamh, LOG_ERR, "creat failed: %s: %s", strerror(errno), name);
    return fd;
}

/* Puts both socket paths into the PAM environment and, if write_file is set, also into a file of
   shell export lines. The inode is read once, so that the variables and the file name agree. */
static int put_session_env(pam_handle_t* pamh, int write_file)
{
    char public_var[128], admin_var[128], name[64], contents[300];
    uintmax_t inode;
    int fd, rc, len;

    if (mount_ns_inode(pamh, &inode) < 0)
        return -1;
    snprintf(public_var, sizeof(public_var), PUBLIC_VAR_FORMAT, inode);
    snprintf(admin_var, sizeof(admin_var), ADMIN_VAR_FORMAT, inode);

    rc = pam_putenv(pamh, public_var);
    if (rc == PAM_SUCCESS)
        rc = pam_putenv(pamh, admin_var);
    if (rc != PAM_SUCCESS) {
        pam_syslog(pamh, LOG_ERR, "pam_putenv failed: %s", pam_strerror(pamh, rc));
        return -1;
    }
    if (!write_file)
        return 0;

    snprintf(name, sizeof(name), ENV_FILE_FORMAT, inode);
    fd = create_env_file(pamh, name);
    if (fd < 0)
        return -1;
    /* Each variable is at most 127 characters, so the two lines stay below 300 bytes and len is
       exactly what is written. */
    len = snprintf(contents, sizeof(contents), "export %s\nexport %s\n", public_var, admin_var);
    rc = write_exact_fd(pamh, fd, contents, (size_t)len, 0);
    close(fd);
    if (rc < 0) {
        /* A half-written file would hand a cut-off path to whoever reads it, so it is taken away
           again. */
        remove_env_file(pamh);
        return -1;
    }
    return 0;
}

int pam_sm_open_session(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    struct module_options opts;
    int32_t put_env = 0;
    int fd, rc;

    (void)flags;
    if (parse_module_options(pamh, argc, argv, &opts) < 0)
        return PAM_SESSION_ERR;
    /* An entry configured for another type is a successful no-op here, so it doesn't make the
       login fail. */
    if (opts.type != TYPE_OPEN)
        return PAM_SUCCESS;

    if (!opts.nologin) {
        /* The file goes before HubD is asked, so that one left from an earlier session doesn't
           survive when the answer turns out to be "no environment". */
        if (remove_env_file(pamh) < 0)
            return PAM_SESSION_ERR;
        /* This has to come before the request, because HubD identifies the user by the login uid
           of the pid it is sent. It is skipped when the real uid is not root. */
        if (getuid() == 0 && set_login_uid(pamh) < 0)
            return PAM_SESSION_ERR;
    }

    fd = connect_admin_socket(pamh, opts.admin_socket);
    if (fd < 0)
        return PAM_SESSION_ERR;
    rc = send_session_request(pamh, fd, TYPE_OPEN, getpid());
    if (rc == 0) {
        unsigned char* answer;
        size_t size;

        rc = read_response(pamh, fd, &answer, &size);
        /* answer is set only when read_response() succeeds, so it is scanned and freed inside this
           branch. */
        if (rc == 0) {
            rc = scan_put_env(pamh, answer, size, &put_env);
            free(answer);
        }
    }
    close(fd);

    if (rc < 0)
        return PAM_SESSION_ERR;
    if (put_env == 0)
        return PAM_SUCCESS;
    /* With nologin the variables are still set, but no file is written, matching the skipped
       removal above. */
    return put_session_env(pamh, !opts.nologin) < 0 ? PAM_SESSION_ERR : PAM_SUCCESS;
}

int pam_sm_close_session(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    struct module_options opts;
    int failed = 0;
    int fd, rc;

    (void)flags;
    if (parse_module_options(pamh, argc, argv, &opts) < 0)
        return PAM_SESSION_ERR;
    /* Both close and cleanup run from this hook; an entry of type open does nothing here. */
    if (opts.type != TYPE_CLOSE && opts.type != TYPE_CLEANUP)
        return PAM_SUCCESS;

    /* HubD still hears of the close when the file could not be removed. */
    if (opts.type == TYPE_CLOSE && remove_env_file(pamh) < 0)
        failed = 1;

    fd = connect_admin_socket(pamh, opts.admin_socket);
    if (fd < 0)
        return PAM_SESSION_ERR;
    /* The pid is passed for either type, but send_session_request() leaves it out of a cleanup. */
    rc = send_session_request(pamh, fd, opts.type, getpid());
    if (rc == 0) {
        unsigned char* answer;
        size_t size;

        /* The content of the answer is not examined. Waiting for it still matters: a complete
           frame shows that HubD replied, and a timeout or early end of file fails the hook. */
        rc = read_response(pamh, fd, &answer, &size);
        if (rc == 0)
            free(answer);
    }
    close(fd);

    /* A file that could not be removed is reported only now, after the exchange with HubD has had
       its chance. */
    return failed || rc < 0 ? PAM_SESSION_ERR : PAM_SUCCESS;
}

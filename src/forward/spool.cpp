/*
 * spool.cpp: a request body without a length (chunked, or an HTTP/2 stream
 * without content-length), read whole before the runner is chosen so that
 * it goes out with its length: the first bytes in the request's memory,
 * the rest in a temporary file that has no name, so it never outlives the
 * request, whatever ends it.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "forward/forward.h"

#define HTTP_BAD_REQUEST           400
#define HTTP_PAYLOAD_TOO_LARGE     413
#define HTTP_INTERNAL_SERVER_ERROR 500

struct body_spool {
    char *memory;     /**< the first TESSIL_SPOOL_MEMORY bytes at most */
    long long held;   /**< bytes in memory */
    int file;         /**< the rest, or -1 */
    long long length; /**< the whole body */
    long long offset; /**< where the next spool_read starts */
};

/* An unnamed file in TMPDIR (else /tmp), closed with the request's pool;
 * -1 with errno set when none can be made. */
static int open_spool_file(request_view *r) {
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a name, dropped at once.
        char path[TESSIL_PATH_SIZE];
        if (snprintf(path, sizeof path, "%s/tessil-body-XXXXXX", dir) >= (int)sizeof path) return -1;
        fd = mkostemp(path, O_CLOEXEC);
        if (fd >= 0) unlink(path);
    }
    if (fd >= 0) mem_note_file(r->pool, fd);
    return fd;
}

static int write_all(int fd, const char *bytes, long n) {
    while (n > 0) {
        ssize_t done = write(fd, bytes, (size_t)n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return -1;
        bytes += done;
        n -= done;
    }
    return 0;
}

/* One line in the error log, with the system's reason when errno_value is
 * set; status is the answer. */
static int spool_failure(request_view *r, int status, const char *what, int errno_value) {
    char line[TESSIL_WORK_SIZE], reason[256];
    if (errno_value)
        snprintf(line, sizeof line, "%s: %s", what, error_text(errno_value, reason, sizeof reason));
    else
        snprintf(line, sizeof line, "%s", what);
    request_log(r, LOG_LEVEL_ERROR, line);
    return status;
}

static int too_large(request_view *r, long long limit) {
    char line[TESSIL_WORK_SIZE];
    snprintf(line, sizeof line, "request body longer than LimitRequestBody %lld: refused", limit);
    return spool_failure(r, HTTP_PAYLOAD_TOO_LARGE, line, 0);
}

/* Where the next bytes go: the memory while it has room, else the file. */
static long read_into(request_view *r, body_spool *spool, char *block, int size) {
    if (spool->held < TESSIL_SPOOL_MEMORY) {
        long room = (long)(TESSIL_SPOOL_MEMORY - spool->held);
        long got = body_read(r, spool->memory + spool->held, room < size ? (int)room : size);
        if (got > 0) spool->held += got;
        return got;
    }
    return body_read(r, block, size);
}

int spool_body(request_view *r) {
    body_spool *spool = (body_spool *)mem_calloc(r->pool, sizeof(body_spool));
    spool->memory = (char *)mem_alloc(r->pool, TESSIL_SPOOL_MEMORY);
    spool->file = -1;
    long long limit = body_limit(r);
    char block[TESSIL_WORK_SIZE];
    for (;;) {
        int in_memory = spool->held < TESSIL_SPOOL_MEMORY;
        long got = read_into(r, spool, block, sizeof block);
        if (got == 0) break;
        if (got < 0) {
            // A host that counts against the limit itself fails the read
            // that would pass it: within one block of the limit, that is why.
            if (limit > 0 && spool->length + (long long)sizeof block > limit) return too_large(r, limit);
            return spool_failure(r, HTTP_BAD_REQUEST, "the request body broke off while it was spooled", 0);
        }
        spool->length += got;
        if (limit > 0 && spool->length > limit) return too_large(r, limit);
        if (in_memory) continue;
        if (spool->file < 0 && (spool->file = open_spool_file(r)) < 0)
            return spool_failure(r, HTTP_INTERNAL_SERVER_ERROR,
                                 "no temporary file to spool the request body in", errno);
        if (write_all(spool->file, block, got) < 0)
            return spool_failure(r, HTTP_INTERNAL_SERVER_ERROR, "could not spool the request body", errno);
    }
    r->spool = spool;
    return 0;
}

long long spool_length(const body_spool *spool) {
    return spool->length;
}

long spool_read(request_view *r, char *buffer, int size) {
    body_spool *spool = r->spool;
    long long left = spool->length - spool->offset;
    long want = left < size ? (long)left : size;
    if (want <= 0) return 0;
    if (spool->offset < spool->held) {
        long long in_memory = spool->held - spool->offset;
        if (want > in_memory) want = (long)in_memory;
        memcpy(buffer, spool->memory + spool->offset, (size_t)want);
    } else {
        ssize_t got;
        do {
            got = pread(spool->file, buffer, (size_t)want, (off_t)(spool->offset - spool->held));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            spool_failure(r, 0, "could not read the spooled request body back", got < 0 ? errno : EIO);
            return -1;
        }
        want = (long)got;
    }
    spool->offset += want;
    return want;
}

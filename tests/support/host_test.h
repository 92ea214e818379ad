/*
 * host_test.h: host support for unit tests and fuzzing (not linked into the server).
 * A test gets the same records the server builds, wired to a socket of its
 * own, without starting the server.
 */
#ifndef TESSIL_HOST_TEST_H
#define TESSIL_HOST_TEST_H

#include "httpd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new root pool (the pool library is set up on the first call). */
pool *host_test_pool(void);

/* A main server record (ServerName "localhost", port 80, Timeout 300) with
 * module m added as LoadModule would: module_index assigned and
 * m->create_server_config run for the record.  m may be null. */
server_rec *host_test_server(pool *p, module *m);

/* A request on server s as the server would build it from the request head
 * `head` (request line and header lines, CRLF or LF, ending with an empty
 * line), with sub-pool, tables, uri/args/path_info, request_time = now,
 * header_only for HEAD.  Response output goes to client_fd; a request body,
 * if the head announces one, is read from client_fd.  The connection's
 * remote_ip is "127.0.0.1", remote_addr port 40000.  Null when the head does
 * not parse. */
request_rec *host_test_request(pool *p, server_rec *s, int client_fd, const char *head);

/* Reads the head of len bytes with the server's own reader, as the server
 * does from a client that sent it and closed its side: 0, an HTTP status,
 * -1 when the client closed before a request began, or -2 when the test's
 * socket pair failed (or the head is larger than its buffer).  *out, when
 * given, is the request.  The socket is closed afterwards: the request's
 * body can't be read. */
int host_test_read_head(pool *p, server_rec *s, const char *head, size_t len, request_rec **out);

/* The descriptors this process holds open now, for tests that nothing is
 * left open. */
int host_test_open_descriptors(void);

/* Ends the response as the server does after the handler: pending output is
 * flushed, a chunked body terminated. */
void host_test_finish(request_rec *r);

#ifdef __cplusplus
}
#endif

#endif

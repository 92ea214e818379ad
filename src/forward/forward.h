/*
 * forward.h: the request encoding and response relay over a packet stream,
 * and the handler that forwards a request.
 */
#ifndef TESSIL_FORWARD_H
#define TESSIL_FORWARD_H

#include "backend/backend.h"
#include "stream/stream.h"

/* Request encoding and response relay. */
int send_request(srun_stream *stream, request_view *r); /* 1 when the answer ended with 'Z' */
void write_request_data(srun_stream *stream, request_view *r);
/* The request's path as the runner must map it: r->uri escaped, then the
 * parameters of the last segment of the target as received. */
void write_request_path(srun_stream *stream, request_view *r);
void write_request_headers(srun_stream *stream, request_view *r);
void write_environment(srun_stream *stream, request_view *r);
int relay_response(srun_stream *stream, request_view *r, int awaited_code); /* code or -1 */
int relay_data(srun_stream *stream, int length, request_view *r);           /* 1 or -1 */
/* 0 when the answer's body stopped short of its declared length. */
int answer_complete(const srun_stream *stream, const request_view *r);

/* A body without a length, read whole (TessilSpoolBody): 0 with
 * r->spool set, or the status to answer with (413 past LimitRequestBody). */
int spool_body(request_view *r);
long long spool_length(const struct body_spool *spool);
/* Up to size bytes of r's spooled body from where the last read ended: the
 * count, 0 at its end, -1 when the file fails (logged). */
long spool_read(request_view *r, char *buffer, int size);

/* The "tessil-request" handler: HOST_OK, the host's status when the body
 * can't be read (a chunked body), or HOST_DECLINED without a record. */
int forward_handler(request_view *r);
/* No runner could be reached: the error page, a 302 to it, or a 503 page. */
void send_connection_failure(server_config *config, struct srun_entry *entry, request_view *r);
/* The runner failed before the answer's head went out: the error page, a
 * 302 to it, or a 502 page. */
void send_runner_failure(server_config *config, struct srun_entry *entry, request_view *r);
int serve_error_page(const char *page, request_view *r); /* run result, or -1 */
void log_exchange_failure(server_config *config, struct srun_entry *entry, const srun_stream *stream,
                          request_view *r);

#endif

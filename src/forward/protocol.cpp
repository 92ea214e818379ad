/*
 * protocol.cpp: one exchange with a runner: the request turned into packets,
 * the body streamed block by block against the runner's acknowledgements.
 */
#include <arpa/inet.h>
#include <string.h>
#include <strings.h>

#include "backend/backend.h"
#include "forward/forward.h"

/* Decimal digits by hand: three numbers per request, and printf's
 * formatting machinery cost more than the rest of the request encoding. */
static void write_number_packet(srun_stream *stream, int code, long value)
{
    char text[24];
    char *end = text + sizeof text;
    char *p = end;
    unsigned long magnitude = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
    do {
        *--p = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (value < 0)
        *--p = '-';
    write_text_packet(stream, code, p, (size_t)(end - p));
}

/* The path is framed straight from unparsed_uri up to the first '?': a path
 * of any length goes out whole, since a cut one would name another resource. */
static void write_request_path(srun_stream *stream, request_rec *r)
{
    if (r->unparsed_uri == NULL)
        return;
    write_text_packet(stream, CODE_URI, r->unparsed_uri, strcspn(r->unparsed_uri, "?"));
}

/* Request line, server and client data and the runner index, in the order
 * the runner expects them. */
void write_request_data(srun_stream *stream, request_rec *r)
{
    conn_rec *c = r->connection;
    write_string_packet(stream, CODE_PROTOCOL, r->protocol);
    write_string_packet(stream, CODE_METHOD, r->method);
    write_request_path(stream, r);
    write_string_packet(stream, CODE_QUERY, r->args);
    write_string_packet(stream, CODE_SERVER_NAME, ap_get_server_name(r));
    write_number_packet(stream, CODE_SERVER_PORT, (long)ap_get_server_port(r));
    const char *host = ap_get_remote_host(c, r->per_dir_config, REMOTE_HOST);
    write_string_packet(stream, CODE_REMOTE_HOST, host != NULL ? host : c->remote_ip);
    write_string_packet(stream, CODE_REMOTE_ADDR, c->remote_ip);
    write_number_packet(stream, CODE_REMOTE_PORT, (long)ntohs(c->remote_addr.sin_port));
    write_string_packet(stream, CODE_REMOTE_USER, c->user);
    write_string_packet(stream, CODE_AUTH_TYPE, c->ap_auth_type);
    if (stream->srun != NULL)
        write_number_packet(stream, CODE_SRUN_INDEX, stream->srun->index);
}

/* Content type and length travel as their own codes, never as 'H'/'V'. */
void write_request_headers(srun_stream *stream, request_rec *r)
{
    const array_header *headers = ap_table_elts(r->headers_in);
    const table_entry *entries = (const table_entry *)headers->elts;
    for (int i = 0; i < headers->nelts; i++) {
        const table_entry *e = &entries[i];
        if (e->key == NULL)
            continue;
        if (strcasecmp(e->key, "Content-type") == 0) {
            write_string_packet(stream, CODE_CONTENT_TYPE, e->val);
        } else if (strcasecmp(e->key, "Content-length") == 0) {
            write_string_packet(stream, CODE_CONTENT_LENGTH, e->val);
        } else {
            write_string_packet(stream, CODE_HEADER, e->key);
            write_string_packet(stream, CODE_VALUE, e->val);
        }
    }
}

/* Every variable goes out as 'H'/'V'; HTTPS=on and a client certificate
 * name (when no user is authenticated) also as their own codes. */
void write_environment(srun_stream *stream, request_rec *r)
{
    const array_header *env = ap_table_elts(r->subprocess_env);
    const table_entry *entries = (const table_entry *)env->elts;
    for (int i = 0; i < env->nelts; i++) {
        const table_entry *e = &entries[i];
        if (e->key == NULL)
            continue;
        if (strcmp(e->key, "HTTPS") == 0 && e->val != NULL && strcmp(e->val, "on") == 0)
            write_packet(stream, CODE_SECURE, "", 0);
        else if (r->connection->user == NULL && strcmp(e->key, "SSL_CLIENT_DN") == 0)
            write_string_packet(stream, CODE_REMOTE_USER, e->val);
        write_string_packet(stream, CODE_HEADER, e->key);
        write_string_packet(stream, CODE_VALUE, e->val);
    }
}

/* Streams the request body in blocks; every block but the first waits for
 * the runner's 'A'.  Stops early when the client's body ends or fails or
 * the runner answers anything but 'A'. */
static void write_request_body(srun_stream *stream, request_rec *r)
{
    if (!ap_should_client_block(r))
        return;
    char block[TESSIL_WORK_SIZE];
    int first = 1;
    for (;;) {
        long got = ap_get_client_block(r, block, sizeof block);
        if (got <= 0)
            return;
        ap_reset_timeout(r);
        if (!first && relay_response(stream, r, CODE_ACK) != CODE_ACK)
            return;
        write_packet(stream, CODE_DATA, block, (int)got);
        first = 0;
    }
}

/* 1 when the runner's answer ended with 'Z' (the connection may be reused),
 * 0 when it ended with 'X' or the exchange failed. */
int send_request(srun_stream *stream, request_rec *r)
{
    write_request_data(stream, r);
    write_request_headers(stream, r);
    write_environment(stream, r);
    write_request_body(stream, r);
    write_packet(stream, CODE_END, "", 0);
    return relay_response(stream, r, CODE_END) == CODE_END;
}

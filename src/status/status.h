/* status.h: the "/tessil-status" page. */
#ifndef TESSIL_STATUS_H
#define TESSIL_STATUS_H

#include "core/tessil.h"

struct srun_entry;
struct url_pattern;

int status_handler(request_view *r);
void print_srun_table(server_config *config, request_view *r);
/* The facts of the page as JSON, and in Prometheus' text format 0.0.4. */
void print_json(server_config *config, request_view *r);
void print_metrics(server_config *config, request_view *r);
/* 1 unless entry is left alone as dead at the request's time: what the
 * figures say of a runner, without a connection test that would count. */
int runner_up(const srun_entry *entry, const request_view *r);
/* text with the characters that would change HTML markup escaped. */
void put_escaped(const char *text, request_view *r);
/* How every format shows node's pattern: its prefix, then *star (a slash
 * and a star, a star, or nothing), then *suffix ("" when none). */
void pattern_parts(const url_pattern *node, const char **star, const char **suffix);

#endif

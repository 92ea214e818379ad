/*
 * figures.cpp: the table of runner figures.  The page's table, the JSON and
 * the Prometheus text are all written from it, in its order, and a test
 * holds the README's list of metrics to it: a new figure is one row here.
 */
#include <math.h>
#include <stddef.h>

#include "backend/backend.h"
#include "status/status.h"

// Describes each runner figure as one table row and gives its writers the means to read and print
// the value. A row draws on one of two sources: an offset into runner_totals, made by SUMMED, or a
// function over the runner's entry, given by STATE. summed_at turns an offset into an address,
// which put_figure_value, figure_gauge and figure_latency read by casting, so a row's type must
// fit the member it names. The state functions return a double whatever they read, the form
// put_state_value and figure_one_of take. Arrays of names are found by index, so their order must
// follow the values they name.
#define SUMMED(member) (int)offsetof(runner_totals, member)

// The order is that of the counters in counts.responses: column 0 is 2xx, column 3 is 5xx. The
// same array serves as label values and as headings.
static const char *const class_names[CLASSES] = {"2xx", "3xx", "4xx", "5xx"};
// Column k names the k-th counter of counts.failures. failing_names repeats this order one place
// further on, so the two must change together.
static const char *const failure_names[FAILURE_KINDS] = {"connect_refused", "connect_timeout", "timeout",
                                                         "closed", "protocol"};
// Same order as failure_names; the <br> breaks the heading's line in the HTML table.
static const char *const failure_headings[FAILURE_KINDS] = {"Refused", "Connect<br>time-outs", "Time-outs",
                                                            "Closed<br>mid-answer", "Protocol<br>errors"};

// A row points to an array of headings, so a figure with a single column still needs an array, of
// one element.
static const char *const requests_heading[] = {"Requests"};
static const char *const bytes_sent_heading[] = {"Bytes<br>sent"};
static const char *const bytes_received_heading[] = {"Bytes<br>received"};
static const char *const in_flight_heading[] = {"In<br>flight"};
static const char *const idle_heading[] = {"Idle"};
static const char *const opened_heading[] = {"Connections<br>opened"};
static const char *const reuses_heading[] = {"Reuses"};
static const char *const tunnels_open_heading[] = {"Tunnels<br>open"};
static const char *const tunnels_opened_heading[] = {"Tunnels<br>opened"};
static const char *const tunnel_in_heading[] = {"Tunnel bytes<br>from clients"};
static const char *const tunnel_out_heading[] = {"Tunnel bytes<br>to clients"};
static const char *const last_dead_heading[] = {"Last marked<br>dead (UTC)"};
static const char *const last_alive_heading[] = {"Alive again<br>(UTC)"};
static const char *const first_byte_heading[] = {"First byte<br>mean ms"};
static const char *const last_byte_heading[] = {"Last byte<br>mean ms"};

// A figure that is one of several values has a label value for each but a single heading, since
// the page can show the current value in one cell.
static const char *const state_heading[] = {"State"};
static const char *const failing_with_heading[] = {"Failing<br>with"};
static const char *const failing_since_heading[] = {"Failing since<br>(UTC)"};
static const char *const share_heading[] = {"Slow-start<br>share"};
static const char *const last_session_heading[] = {"Last session<br>request (UTC)"};
static const char *const checks_heading[] = {"Checks"};
static const char *const failed_checks_heading[] = {"Checks<br>failed"};
static const char *const last_check_heading[] = {"Last check<br>(UTC)"};
static const char *const outcome_heading[] = {"Last check<br>outcome"};
static const char *const passes_heading[] = {"Passes<br>in a row"};
static const char *const fails_heading[] = {"Failures<br>in a row"};
static const char *const origin_heading[] = {"Origin"};
static const char *const age_heading[] = {"Age (s)"};

// Indexed by the entry's origin, as origin_state returns it.
static const char *const origin_names[ORIGINS] = {"file", "registered", "dns"};

// Indexed by the check's outcome; outcome_state keeps the index within the array.
static const char *const outcome_names[CHECK_OUTCOMES] = {"none",    "pass",    "status",
                                                          "timeout", "refused", "broken"};
/* How a failing runner fails: none, or one of the failure kinds. */
static const char *const failing_names[FAILURE_KINDS + 1] = {"none",    "connect_refused", "connect_timeout",
                                                             "timeout", "closed",          "protocol"};

/* Up unless requests left it for dead, the checks found it down or its
 * last connect or exchange failed: what every process of the server now
 * knows, drained or not. */
static double up_state(const srun_entry *entry, int64_t now_ms) {
    // Both have to hold: a runner that is not left for dead still reads 0 while its last connect
    // or exchange failed.
    return runner_up(entry, now_ms) && !runner_failing(entry, nullptr, nullptr);
}

static double failing_state(const srun_entry *entry, int64_t) {
    return runner_failing(entry, nullptr, nullptr);
}

static double failing_kind_state(const srun_entry *entry, int64_t) {
    int kind;
    // kind is used whatever the call returns, so runner_failing has to fill it for a runner that
    // is not failing, too.
    runner_failing(entry, &kind, nullptr);
    // Moves the kinds up by one to make room for "none": -1 becomes 0, the first failure kind
    // becomes 1, "connect_refused" in failing_names.
    return kind + 1;
}

static double failing_since_state(const srun_entry *entry, int64_t) {
    int64_t since;
    runner_failing(entry, nullptr, &since);
    // Milliseconds are cut to whole seconds: 1700000000999 gives 1700000000. A 0 stays 0, which
    // the row's help explains as not failing.
    return (double)(since / 1000);
}

static double load_state(const srun_entry *entry, int64_t now_ms) {
    // The call asks for it, but the figure passes the load on whatever it says.
    int fresh;
    // The clock is in milliseconds and the call takes seconds. The cast makes this a division of
    // doubles, which keeps the fraction.
    return srun_reported_load(entry, (uint32_t)(now_ms / 1000), &fresh) / (double)LOAD_FULL;
}

static double load_time_state(const srun_entry *entry, int64_t) {
    // Handed on undivided, unlike the fields ending in _ms: the row gives it out as unix seconds.
    return state_load(&srun_state(entry)->load_time);
}

static double weight_state(const srun_entry *entry, int64_t) {
    // Weight and origin come from the entry itself; the load time and the check results come from
    // its srun_state.
    return entry->weight;
}

static double condition_state(const srun_entry *entry, int64_t now_ms) {
    // The condition's number is the index of its name in runner_condition_names.
    return runner_condition(entry, now_ms);
}

static double origin_state(const srun_entry *entry, int64_t) {
    return entry->origin;
}

/* Seconds since the runner joined the server: registered or found, or
 * (the file's) first read by a server that served. */
static double age_state(const srun_entry *entry, int64_t now_ms) {
    int64_t added = state_load(&srun_state(entry)->added_ms);
    // Gives 0 when no time of joining is recorded, and when the clock stands before it, so an age
    // is never negative. Joined at 5000 ms and read at 12999 ms, the age is 7.
    return added > 0 && now_ms > added ? (double)((now_ms - added) / 1000) : 0;
}

static double share_state(const srun_entry *entry, int64_t now_ms) {
    // Passed on uncut; put_state_value cuts it to three decimals when it is printed.
    return slow_start_share(entry, now_ms);
}

static double seconds_of(int64_t unix_ms) {
    // A stored 0 stays 0, which the timestamp rows give out as "never".
    return (double)(unix_ms / 1000);
}

static double last_session_state(const srun_entry *entry, int64_t) {
    return seconds_of(state_load(&srun_state(entry)->last_session_ms));
}

static double checks_state(const srun_entry *entry, int64_t) {
    // A double holds whole numbers exactly up to 2^53, so a count loses nothing on this way below
    // that.
    return (double)state_load(&srun_state(entry)->checks);
}

static double failed_checks_state(const srun_entry *entry, int64_t) {
    return (double)state_load(&srun_state(entry)->checks_failed);
}

static double last_check_state(const srun_entry *entry, int64_t) {
    return seconds_of(state_load(&srun_state(entry)->last_check_ms));
}

static double outcome_state(const srun_entry *entry, int64_t) {
    // Loaded once into a local, so that the value tested is the value returned even if another
    // process stores a new outcome in between.
    int outcome = state_load(&srun_state(entry)->last_outcome);
    // A number outside the known outcomes reads as none, so it can't index past outcome_names.
    return outcome >= 0 && outcome < CHECK_OUTCOMES ? outcome : CHECK_NONE;
}

static double passes_state(const srun_entry *entry, int64_t) {
    return state_load(&srun_state(entry)->check_passes);
}

static double fails_state(const srun_entry *entry, int64_t) {
    return state_load(&srun_state(entry)->check_fails);
}

// Fills two neighbouring fields of a row: no offset, and the function to call. A summed row gives
// SUMMED and a null function in the same two places.
#define STATE(function) NOT_SUMMED, function

// A row gives the metric's name, a shorter name, type, unit, label, number of columns, label
// values, headings, source and help text. Counters carry _total in the metric's name. Without a
// label there is one column and no label values; with one, the columns must equal the length of
// the label values, as CLASSES does for class_names. Headings may be null, as for up and weight. A
// histogram row must name a latency_counts member, since figure_latency casts to that type.
const runner_figure status_figures[] = {
    {"up", "up", FIGURE_GAUGE, UNIT_BOOLEAN, nullptr, 1, nullptr, nullptr, STATE(up_state),
     "0 while the runner is left alone as dead after a failure, found down by the checks or failing, else "
     "1."},
    {"state", "state", FIGURE_GAUGE, UNIT_ONE_OF, "state", CONDITIONS, runner_condition_names, state_heading,
     STATE(condition_state), "1 for the state the runner is in, 0 for the others."},
    {"origin", "origin", FIGURE_GAUGE, UNIT_ONE_OF, "origin", ORIGINS, origin_names, origin_heading,
     STATE(origin_state),
     "1 for where the runner comes from (the configuration file, a registration or DNS), 0 for the others."},
    {"age_seconds", "age", FIGURE_GAUGE, UNIT_NONE, nullptr, 1, nullptr, age_heading, STATE(age_state),
     "Seconds since the runner joined the server: since it registered or was found in DNS, or since the "
     "server first read it in its configuration."},
    {"failing", "failing", FIGURE_GAUGE, UNIT_BOOLEAN, nullptr, 1, nullptr, nullptr, STATE(failing_state),
     "1 while the runner's last connect or exchange failed and nothing it answered since, else 0."},
    {"failing_with", "failing_with", FIGURE_GAUGE, UNIT_ONE_OF, "kind", FAILURE_KINDS + 1, failing_names,
     failing_with_heading, STATE(failing_kind_state),
     "1 for the failure a failing runner last failed with, 0 for the others."},
    {"failing_since_timestamp_seconds", "failing_since", FIGURE_GAUGE, UNIT_TIMESTAMP, nullptr, 1, nullptr,
     failing_since_heading, STATE(failing_since_state),
     "When the runner's current run of failures began (0: not failing)."},
    {"reported_load_ratio", "load", FIGURE_GAUGE, UNIT_RATIO, nullptr, 1, nullptr, nullptr, STATE(load_state),
     "The part of its capacity the runner said it uses with its last answer, from 0 to 1 (0: it never "
     "said)."},
    {"load_report_timestamp_seconds", "load_reported", FIGURE_GAUGE, UNIT_TIMESTAMP, nullptr, 1, nullptr,
     nullptr, STATE(load_time_state), "When the runner last reported its load (0: never)."},
    {"weight", "weight", FIGURE_GAUGE, UNIT_NONE, nullptr, 1, nullptr, nullptr, STATE(weight_state),
     "The runner's weight: its share of the requests without a session against the others'."},
    {"slow_start_ratio", "slow_start_share", FIGURE_GAUGE, UNIT_RATIO, nullptr, 1, nullptr, share_heading,
     STATE(share_state),
     "The part of its full share of requests without a session the runner takes, from 0 to 1: below 1 "
     "only during its slow start."},
    {"last_session_timestamp_seconds", "last_session", FIGURE_GAUGE, UNIT_TIMESTAMP, nullptr, 1, nullptr,
     last_session_heading, STATE(last_session_state),
     "When a request whose session names the runner last came while it was draining (0: never)."},
    {"checks_total", "checks", FIGURE_COUNTER, UNIT_NONE, nullptr, 1, nullptr, checks_heading,
     STATE(checks_state), "Active checks of the runner that ended."},
    {"failed_checks_total", "checks_failed", FIGURE_COUNTER, UNIT_NONE, nullptr, 1, nullptr,
     failed_checks_heading, STATE(failed_checks_state), "Active checks of the runner that did not pass."},
    {"last_check_timestamp_seconds", "last_check", FIGURE_GAUGE, UNIT_TIMESTAMP, nullptr, 1, nullptr,
     last_check_heading, STATE(last_check_state),
     "When the last active check of the runner ended (0: never)."},
    {"last_check_outcome", "last_check_outcome", FIGURE_GAUGE, UNIT_ONE_OF, "outcome", CHECK_OUTCOMES,
     outcome_names, outcome_heading, STATE(outcome_state),
     "1 for how the last active check ended, 0 for the others."},
    {"check_passes", "check_passes", FIGURE_GAUGE, UNIT_NONE, nullptr, 1, nullptr, passes_heading,
     STATE(passes_state), "Active checks passed in a row, up to the last."},
    {"check_failures", "check_failures", FIGURE_GAUGE, UNIT_NONE, nullptr, 1, nullptr, fails_heading,
     STATE(fails_state), "Active checks failed in a row, up to the last."},
    {"requests_total", "requests", FIGURE_COUNTER, UNIT_NONE, nullptr, 1, nullptr, requests_heading,
     SUMMED(counts.requests), nullptr, "Requests sent to the runner."},
    {"responses_total", "responses", FIGURE_COUNTER, UNIT_NONE, "class", CLASSES, class_names, class_names,
     SUMMED(counts.responses), nullptr, "Answers the runner ended, by the class of the status it sent."},
    {"failures_total", "failures", FIGURE_COUNTER, UNIT_NONE, "kind", FAILURE_KINDS, failure_names,
     failure_headings, SUMMED(counts.failures), nullptr, "Failed connects and exchanges, by kind."},
    {"sent_bytes_total", "bytes_sent", FIGURE_COUNTER, UNIT_BYTES, nullptr, 1, nullptr, bytes_sent_heading,
     SUMMED(counts.bytes_sent), nullptr, "Bytes sent to the runner."},
    {"received_bytes_total", "bytes_received", FIGURE_COUNTER, UNIT_BYTES, nullptr, 1, nullptr,
     bytes_received_heading, SUMMED(counts.bytes_received), nullptr, "Bytes received from the runner."},
    {"in_flight_requests", "in_flight", FIGURE_GAUGE, UNIT_NONE, nullptr, 1, nullptr, in_flight_heading,
     SUMMED(counts.in_flight), nullptr, "Exchanges with the runner under way."},
    {"idle_connections", "idle", FIGURE_GAUGE, UNIT_NONE, nullptr, 1, nullptr, idle_heading,
     SUMMED(counts.idle), nullptr, "Idle connections to the runner kept for reuse."},
    {"connections_opened_total", "connections_opened", FIGURE_COUNTER, UNIT_NONE, nullptr, 1, nullptr,
     opened_heading, SUMMED(counts.connections_opened), nullptr, "New connections to the runner."},
    {"connection_reuses_total", "reuses", FIGURE_COUNTER, UNIT_NONE, nullptr, 1, nullptr, reuses_heading,
     SUMMED(counts.reuses), nullptr, "Idle connections taken for a request."},
    {"tunnels_open", "tunnels_open", FIGURE_GAUGE, UNIT_NONE, nullptr, 1, nullptr, tunnels_open_heading,
     SUMMED(counts.tunnels_open), nullptr,
     "Exchanges the runner switched over with a 101 (WebSocket) that carry bytes now."},
    {"tunnels_opened_total", "tunnels_opened", FIGURE_COUNTER, UNIT_NONE, nullptr, 1, nullptr,
     tunnels_opened_heading, SUMMED(counts.tunnels_opened), nullptr, "Exchanges that became tunnels."},
    {"tunnel_from_clients_bytes_total", "tunnel_bytes_from_clients", FIGURE_COUNTER, UNIT_BYTES, nullptr, 1,
     nullptr, tunnel_in_heading, SUMMED(counts.tunnel_bytes_in), nullptr,
     "Tunnel bytes from the clients to the runner, counted when each tunnel ends."},
    {"tunnel_to_clients_bytes_total", "tunnel_bytes_to_clients", FIGURE_COUNTER, UNIT_BYTES, nullptr, 1,
     nullptr, tunnel_out_heading, SUMMED(counts.tunnel_bytes_out), nullptr,
     "Tunnel bytes from the runner to the clients, counted when each tunnel ends."},
    {"last_dead_timestamp_seconds", "last_dead", FIGURE_GAUGE, UNIT_TIMESTAMP, nullptr, 1, nullptr,
     last_dead_heading, SUMMED(last_dead), nullptr, "When the runner was last marked dead (0: never)."},
    {"last_alive_timestamp_seconds", "last_alive", FIGURE_GAUGE, UNIT_TIMESTAMP, nullptr, 1, nullptr,
     last_alive_heading, SUMMED(last_alive), nullptr,
     "When the runner was last found alive again (0: never)."},
    {"first_byte_seconds", "first_byte_seconds", FIGURE_HISTOGRAM, UNIT_SECONDS, nullptr, 1, nullptr,
     first_byte_heading, SUMMED(counts.first_byte), nullptr,
     "Time from sending a request to the runner's first answer byte."},
    {"last_byte_seconds", "last_byte_seconds", FIGURE_HISTOGRAM, UNIT_SECONDS, nullptr, 1, nullptr,
     last_byte_heading, SUMMED(counts.last_byte), nullptr,
     "Time from sending a request to the end of the runner's answer."},
};
// Taken from the array's size, so a new row is counted without a change here.
const int status_figure_count = (int)(sizeof status_figures / sizeof status_figures[0]);

const char *figure_type_name(figure_type type) {
    // Without a default case, compilers that check enum switches can point out a new type that has
    // no name here.
    switch (type) {
    case FIGURE_COUNTER: return "counter";
    case FIGURE_GAUGE: return "gauge";
    case FIGURE_HISTOGRAM: return "histogram";
    }
    // Reached only by a value outside the cases above, so that the caller still gets a text to
    // print and not null.
    return "?";
}

const char *figure_unit_name(figure_unit unit) {
    switch (unit) {
    // A plain count has no unit; the empty text lets callers print the result without a null test.
    case UNIT_NONE: return "";
    case UNIT_BYTES: return "bytes";
    case UNIT_SECONDS: return "seconds";
    case UNIT_TIMESTAMP: return "unix seconds";
    case UNIT_BOOLEAN: return "0 or 1";
    case UNIT_RATIO: return "0 to 1";
    case UNIT_ONE_OF: return "one of the label's values";
    }
    // As in figure_type_name, a value without a case still gives a printable text.
    return "?";
}

static const char *summed_at(const runner_figure *figure, const runner_totals *totals) {
    // The offset counts bytes, hence the cast to char before adding. Only rows made with SUMMED
    // may come here; the others hold NOT_SUMMED, which is no offset.
    return (const char *)totals + figure->where;
}

/* Counters and gauges are 64-bit words each; column k follows column 0. */
void put_figure_value(const runner_figure *figure, const runner_totals *totals, int column, request_view *r) {
    // For responses, column 2 lies 16 bytes after column 0 and is the 4xx counter. The column
    // isn't checked against figure->columns, so the caller has to stay below it.
    const char *at = summed_at(figure, totals) + (size_t)column * sizeof(uint64_t);
    // Counters are read unsigned and gauges signed, so a gauge below zero prints with its minus
    // sign and not as a huge number. Histograms are not single words and belong to figure_latency.
    if (figure->type == FIGURE_COUNTER)
        response_printf(r, "%llu", (unsigned long long)*(const uint64_t *)at);
    else
        response_printf(r, "%lld", (long long)*(const int64_t *)at);
}

int64_t figure_gauge(const runner_figure *figure, const runner_totals *totals) {
    // Reads column 0 only, which is enough because the summed gauges in the table have one column
    // each. The row's type isn't checked here.
    return *(const int64_t *)summed_at(figure, totals);
}

const latency_counts *figure_latency(const runner_figure *figure, const runner_totals *totals) {
    // Right only for the histogram rows, first_byte and last_byte. The result points into totals
    // and is valid no longer than totals is.
    return (const latency_counts *)summed_at(figure, totals);
}

/* A ratio is cut, not rounded, to its three decimals: a share below 1 (a
 * runner still starting) must never read as a whole one. */
void put_state_value(double value, figure_unit unit, request_view *r) {
    // 0.9996 becomes 999.6, is cut to 999 and prints as 0.999, where "%.3f" alone would round it
    // to 1.000. Values of other units lose their fraction in the cast.
    if (unit == UNIT_RATIO)
        response_printf(r, "%.3f", floor(value * 1000.0) / 1000.0);
    else
        response_printf(r, "%lld", (long long)value);
}

const char *figure_one_of(const runner_figure *figure, double value) {
    // The state functions return an index as a double, so the cast gets it back: 2.0 picks
    // label_values[2].
    int k = (int)value;
    // An index outside the row's columns gives "?" and not a read past the array. The row must
    // have label values: in rows without a label the pointer is null, while columns is 1 and lets
    // index 0 through.
    return k >= 0 && k < figure->columns ? figure->label_values[k] : "?";
}

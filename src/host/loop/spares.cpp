// The rule every free list of a child keeps: what the requests in flight
// recently used, and nothing that stayed unused for a trim period.
#include "host.h"

int spare_watch_surplus(host_spare_watch *w, int count, long now_ms) {
    if (now_ms - w->trimmed_ms < HOST_SPARE_TRIM_MS) return 0;
    int surplus = w->low < count ? w->low : count;
    w->trimmed_ms = now_ms;
    w->low = count - surplus;
    return surplus;
}

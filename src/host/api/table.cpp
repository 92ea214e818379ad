// Tables are APR tables; the records in httpd.h mirror APR's layouts.
#include "host.h"

#include <apr_tables.h>

// These checks stop the build if a record's size or a member's offset differs from APR's. Code
// that reads the fields directly, and the cast in ap_table_elts, depend on the match.
static_assert(sizeof(array_header) == sizeof(apr_array_header_t));
static_assert(offsetof(array_header, pool) == offsetof(apr_array_header_t, pool));
static_assert(offsetof(array_header, elt_size) == offsetof(apr_array_header_t, elt_size));
static_assert(offsetof(array_header, nelts) == offsetof(apr_array_header_t, nelts));
static_assert(offsetof(array_header, nalloc) == offsetof(apr_array_header_t, nalloc));
static_assert(offsetof(array_header, elts) == offsetof(apr_array_header_t, elts));
static_assert(sizeof(table_entry) == sizeof(apr_table_entry_t));
static_assert(offsetof(table_entry, key) == offsetof(apr_table_entry_t, key));
static_assert(offsetof(table_entry, val) == offsetof(apr_table_entry_t, val));
static_assert(offsetof(table_entry, key_checksum) == offsetof(apr_table_entry_t, key_checksum));

extern "C" {

table *ap_make_table(pool *p, int nelts) {
    return apr_table_make(p, nelts > 0 ? nelts : 1);
}
// The new table has its own entries, but they point to the same key and value strings as t, which
// must live as long as the copy.
table *ap_copy_table(pool *p, const table *t) {
    return apr_table_copy(p, t);
}
void ap_clear_table(table *t) {
    apr_table_clear(t);
}
const char *ap_table_get(const table *t, const char *key) {
    return apr_table_get(t, key);
}
void ap_table_set(table *t, const char *key, const char *val) {
    apr_table_set(t, key, val);
}
// Stores the pointers as given, where ap_table_set copies both strings into the table's pool; key
// and val must therefore outlive the table.
void ap_table_setn(table *t, const char *key, const char *val) {
    apr_table_setn(t, key, val);
}
void ap_table_add(table *t, const char *key, const char *val) {
    apr_table_add(t, key, val);
}
void ap_table_addn(table *t, const char *key, const char *val) {
    apr_table_addn(t, key, val);
}
// Joins val to an existing value with a comma and a space: "a" merged with "b" reads "a, b".
// Without an entry it adds one.
void ap_table_merge(table *t, const char *key, const char *val) {
    apr_table_merge(t, key, val);
}
void ap_table_unset(table *t, const char *key) {
    apr_table_unset(t, key);
}

// A view of the table's own array, not a copy, so later changes to the table can make it stale.
const array_header *ap_table_elts(const table *t) {
    return reinterpret_cast<const array_header *>(apr_table_elts(t));
}

int ap_is_empty_table(const table *t) {
    return apr_is_empty_table(t) ? 1 : 0;
}

} // extern "C"

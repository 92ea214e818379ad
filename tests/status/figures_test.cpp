// The table of runner figures: every row reads inside the summed totals,
// and its names follow Prometheus' conventions, which scrapers and
// dashboards rely on.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "backend/backend.h"
#include "status/status.h"

namespace {

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(Figures, EveryRowReadsInsideTheTotals) {
    for (int i = 0; i < status_figure_count; i++) {
        const runner_figure &f = status_figures[i];
        SCOPED_TRACE(f.name);
        EXPECT_GE(f.columns, 1);
        EXPECT_EQ(f.label == nullptr, f.columns == 1 && f.label_values == nullptr);
        // One of a label's values is a state that holds, never a sum of columns.
        EXPECT_EQ(f.unit == UNIT_ONE_OF, f.where == NOT_SUMMED && f.label != nullptr);
        if (f.where == NOT_SUMMED) {
            EXPECT_NE(f.state, nullptr);
            EXPECT_NE(f.type, FIGURE_HISTOGRAM);
            continue;
        }
        EXPECT_EQ(f.state, nullptr);
        size_t size =
            f.type == FIGURE_HISTOGRAM ? sizeof(latency_counts) : (size_t)f.columns * sizeof(uint64_t);
        EXPECT_GE(f.where, 0);
        EXPECT_EQ(f.where % alignof(uint64_t), 0);
        EXPECT_LE((size_t)f.where + size, sizeof(runner_totals));
    }
}

TEST(Figures, NamesFollowPrometheusConventions) {
    std::set<std::string> names, keys;
    for (int i = 0; i < status_figure_count; i++) {
        const runner_figure &f = status_figures[i];
        std::string name = f.name;
        SCOPED_TRACE(name);
        EXPECT_TRUE(names.insert(name).second) << "named twice";
        EXPECT_TRUE(keys.insert(f.json).second) << "JSON key twice";
        EXPECT_EQ(f.type == FIGURE_COUNTER, ends_with(name, "_total")) << "only counters end in _total";
        // The unit ends the name, before a counter's _total.
        const char *unit = f.unit == UNIT_BYTES       ? "_bytes"
                           : f.unit == UNIT_SECONDS   ? "_seconds"
                           : f.unit == UNIT_TIMESTAMP ? "_timestamp_seconds"
                           : f.unit == UNIT_RATIO     ? "_ratio"
                                                      : "";
        std::string base = ends_with(name, "_total") ? name.substr(0, name.size() - 6) : name;
        EXPECT_TRUE(ends_with(base, unit)) << "its unit is " << figure_unit_name(f.unit);
        for (int k = 0; f.label && k < f.columns; k++) EXPECT_NE(f.label_values[k], nullptr);
    }
}

} // namespace

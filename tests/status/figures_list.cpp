// Prints the table of runner figures, one line each, for the test that holds
// the README's list of metrics to it: the Prometheus name, JSON key, type,
// unit, label, the label's values (comma-separated) and help, tab-separated.
#include <stdio.h>

#include "status/status.h"

int main() {
    for (int i = 0; i < status_figure_count; i++) {
        const runner_figure &f = status_figures[i];
        printf("tessil_runner_%s\t%s\t%s\t%s\t%s\t", f.name, f.json, figure_type_name(f.type),
               figure_unit_name(f.unit), f.label ? f.label : "");
        for (int k = 0; f.label && k < f.columns; k++) printf("%s%s", k ? "," : "", f.label_values[k]);
        printf("\t%s\n", f.help);
    }
    return 0;
}

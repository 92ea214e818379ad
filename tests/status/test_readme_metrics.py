"""The README's table of metrics against the module's table of runner
figures (printed by figures_list): one row per figure, with its name,
label, JSON key and type, and a meaning that begins with the figure's
help; no row for a figure that does not exist.  The manual page's list
names the same metrics."""
import os
import re
import subprocess
import unittest

SOURCE = os.environ["TESSIL_SOURCE"]
FIGURES_LIST = os.environ["TESSIL_FIGURES_LIST"]
SECTION = "## Status page, JSON and Prometheus metrics"
HEADER = ["Metric", "JSON", "Type", "Meaning"]


def figures():
    out = subprocess.run([FIGURES_LIST], capture_output=True, text=True, check=True, timeout=30).stdout
    table = {}
    for line in out.splitlines():
        name, json_key, kind, unit, label, values, help_text = line.split("\t")
        table[name] = {"json": json_key, "type": kind, "unit": unit, "label": label or None,
                       "values": values.split(",") if values else [], "help": help_text}
    return table


def readme_rows():
    """The cells of each row of the first table in the metrics section."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split(SECTION, 1)[1].split("\n## ", 1)[0]
    lines = [line.strip() for line in section.splitlines()]
    start = next(i for i, line in enumerate(lines) if line.startswith("|"))
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows[0], [row for row in rows[2:]]


def as_help(meaning):
    """The start a meaning must have for help: first letter small, no period."""
    return meaning[:1].lower() + meaning[1:].rstrip(".")


class ReadmeMetrics(unittest.TestCase):
    def test_every_figure_has_its_row_and_no_row_is_extra(self):
        table = figures()
        self.assertTrue(table)
        header, rows = readme_rows()
        self.assertEqual(header, HEADER)
        problems, seen = [], set()
        for metric, json_key, kind, meaning in rows:
            m = re.fullmatch(r"`(tessil_runner_\w+)(?:\{(\w+)=…\})?`", metric)
            if not m:
                problems.append("a row that names no one metric: %s" % metric)
                continue
            name, label = m.groups()
            figure = table.get(name)
            if figure is None:
                problems.append("%s: in the README, not a figure" % name)
                continue
            if name in seen:
                problems.append("%s: two rows" % name)
            seen.add(name)
            if label != figure["label"]:
                problems.append("%s: label %s, the figure's is %s" % (name, label, figure["label"]))
            if json_key != "`%s`" % figure["json"]:
                problems.append("%s: JSON %s, the figure's is `%s`" % (name, json_key, figure["json"]))
            if kind != figure["type"]:
                problems.append("%s: type %s, the figure's is %s" % (name, kind, figure["type"]))
            if not meaning.startswith(as_help(figure["help"])):
                problems.append("%s: meaning does not begin with its help %r" % (name, as_help(figure["help"])))
            for value in figure["values"]:
                if "`%s`" % value not in meaning:
                    problems.append("%s: the label value `%s` is not named" % (name, value))
        for name in table:
            if name not in seen:
                problems.append("%s: a figure without a row in the README" % name)
        self.assertEqual(problems, [])

    def test_the_manual_names_the_same_metrics(self):
        with open(os.path.join(SOURCE, "man", "module-reference.man"), encoding="utf-8") as f:
            named = set(re.findall(r"\btessil_runner_\w+", f.read()))
        self.assertEqual(named, set(figures()))


if __name__ == "__main__":
    unittest.main()

"""The monitoring examples: the alerting rules pass promtool's check and
its unit tests (alerts_test.yml), and every expression of the rules and of
the Grafana dashboard parses and names only metrics the module exports."""
import json
import os
import re
import subprocess
import tempfile
import unittest

SOURCE = os.environ["TESSIL_SOURCE"]
FIGURES_LIST = os.environ["TESSIL_FIGURES_LIST"]
RULES = os.path.join(SOURCE, "examples", "monitoring", "tessil-alerts.yml")
DASHBOARD = os.path.join(SOURCE, "examples", "monitoring", "grafana-dashboard.json")
HERE = os.path.dirname(os.path.abspath(__file__))


def promtool(*args, cwd=None):
    return subprocess.run(["promtool"] + list(args), capture_output=True, text=True, timeout=120, cwd=cwd)


def exported():
    """The metric names the module exports, histograms with their series."""
    out = subprocess.run([FIGURES_LIST], capture_output=True, text=True, check=True, timeout=30).stdout
    names = set()
    for line in out.splitlines():
        name, _, kind = line.split("\t")[:3]
        names.add(name)
        if kind == "histogram":
            names.update(name + suffix for suffix in ("_bucket", "_sum", "_count"))
    return names


def dashboard_expressions():
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    return [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]


class Monitoring(unittest.TestCase):
    def test_the_rules_pass_promtool(self):
        checked = promtool("check", "rules", RULES)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        tested = promtool("test", "rules", "alerts_test.yml", cwd=HERE)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)

    def test_every_expression_parses_and_names_exported_metrics(self):
        with open(RULES) as f:
            rules = f.read()
        expressions = dashboard_expressions()
        self.assertTrue(expressions)
        names = exported()
        for text in expressions + [rules]:
            for metric in re.findall(r"\btessil_runner_\w+", text):
                self.assertIn(metric, names, text)
        # promtool parses each as a recording rule; the dashboard's variable
        # stands for any instance.
        with tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False) as f:
            f.write("groups:\n  - name: dashboard\n    rules:\n")
            for i, expr in enumerate(expressions):
                f.write("      - record: dashboard:panel_%d\n        expr: %s\n"
                        % (i, json.dumps(expr.replace("$instance", ".*"))))
        try:
            checked = promtool("check", "rules", f.name)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        finally:
            os.unlink(f.name)


if __name__ == "__main__":
    unittest.main()

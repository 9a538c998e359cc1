"""Renders a table of template cases with Python's Jinja2, the reference for our engine.

Usage: render.py CASES_JSON RESULTS_JSON
CASES_JSON is a list of {"template", "context", "options"}; RESULTS_JSON receives, per case,
{"ok": true, "text": ...} or {"ok": false, "error": class name, "lineno": line or null}.
"""
import json
import sys

import jinja2


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    results = []
    for case in cases:
        env = jinja2.Environment(**case["options"])
        try:
            text = env.from_string(case["template"]).render(case["context"])
            results.append({"ok": True, "text": text})
        except jinja2.TemplateSyntaxError as e:
            results.append({"ok": False, "error": "TemplateSyntaxError", "lineno": e.lineno})
        except Exception as e:  # noqa: BLE001 - every failure is a result to compare
            results.append({"ok": False, "error": type(e).__name__, "lineno": None})
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(results, f, ensure_ascii=False)


if __name__ == "__main__":
    main()

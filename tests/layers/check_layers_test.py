#!/usr/bin/env python3
"""scripts/check-layers on small trees: what it must refuse, name and allow."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

MAP = """\
roots: src src/util term
term: term/*
alone: term
util: text
model: form
controllers: keys order_form hints
app: app loop
only app: loop
"""

# A tree that keeps to MAP: util below model below the controllers below the app; the term layer
# apart, in an include root of its own; a module with platform siblings.
CLEAN = {
    "term/term/frame.hpp": "#pragma once\n#include <string>\n",
    "term/term/console.hpp": '#pragma once\n#include "term/frame.hpp"\n',
    "term/term/console_posix.cpp": '#include "term/console.hpp"\n',
    "src/util/text.hpp": "#pragma once\n",
    "src/util/text.cpp": '#include "text.hpp"\n#include "term/frame.hpp"\n#include "tessmoor/records.hpp"\n',
    "src/form.hpp": '#pragma once\n#include "text.hpp"\n',
    "src/keys.hpp": '#pragma once\n#include "form.hpp"\n#include "term/console.hpp"\n',
    "src/keys.cpp": '#include "keys.hpp"\n#include "order_form.hpp"\n',
    "src/order_form.hpp": '#pragma once\n#include "form.hpp"\n',
    "src/hints.hpp": "#pragma once\n",
    "src/order_form_windows.cpp": '#include "order_form.hpp"\n',
    "src/app.hpp": '#pragma once\n#include "form.hpp"\n',
    "src/app.cpp": '#include "app.hpp"\n#include "keys.hpp"\n',
    "src/loop.cpp": '#include "app.hpp"\n#include "keys.hpp"\n',
}


def run(files, baseline=None, layers=MAP):
    with tempfile.TemporaryDirectory() as folder:
        for path, text in {**files, "layers.txt": layers}.items():
            full = os.path.join(folder, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        if baseline is not None:
            with open(os.path.join(folder, "layers-baseline.txt"), "w", encoding="utf-8") as f:
                f.write(baseline)
        done = subprocess.run([sys.executable, SCRIPT, folder], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckLayers(unittest.TestCase):
    def test_a_tree_that_keeps_to_the_map_passes(self):
        code, errors = run(CLEAN)
        self.assertEqual((code, errors), (0, ""))

    def test_each_broken_rule_fails_naming_file_and_line(self):
        # (what is broken, files changed, what the report must say)
        cases = [
            ("upward include", {"src/util/text.cpp": '#include "text.hpp"\n\n#include "hints.hpp"\n'},
             ["src/util/text.cpp:3: includes hints.hpp of the controllers layer from the util layer"]),
            ("model includes a controller", {"src/form.hpp": '#pragma once\n#include "order_form.hpp"\n'},
             ["src/form.hpp:2: includes order_form.hpp of the controllers layer from the model layer"]),
            ("the aggregate outside its users", {"src/keys.cpp": '#include "keys.hpp"\n#include "app.hpp"\n'},
             ["src/keys.cpp:2: includes app.hpp, which only loop may include",
              "src/keys.cpp:2: includes app.hpp of the app layer from the controllers layer"]),
            ("term includes the application", {"term/term/console_posix.cpp": '#include "term/console.hpp"\n#include "text.hpp"\n'},
             ["term/term/console_posix.cpp:2: includes text.hpp of the util layer from the term layer"]),
            ("term includes the core", {"term/term/frame.hpp": '#pragma once\n#include "tessmoor/records.hpp"\n'},
             ["term/term/frame.hpp:2: tessmoor/records.hpp is not of the term layer"]),
            ("a cycle inside one layer",
             {"src/order_form_windows.cpp": '#include "order_form.hpp"\n#include "keys.hpp"\n'},
             ["include cycle of 2 modules, new in it: keys order_form",
              "src/keys.cpp:2 (keys -> order_form)", "src/order_form_windows.cpp:2 (order_form -> keys)"]),
            ("a module in no layer", {"src/status.hpp": "#pragma once\n"}, ["status: in no layer of layers.txt"]),
        ]
        for name, edits, expected in cases:
            with self.subTest(name):
                code, errors = run({**CLEAN, **edits})
                self.assertEqual(code, 1, errors)
                for text in expected:
                    self.assertIn(text, errors)

    def test_the_baseline_allows_what_it_lists_and_nothing_new(self):
        upward = {"src/util/text.cpp": '#include "text.hpp"\n#include "hints.hpp"\n'}
        code, errors = run({**CLEAN, **upward}, baseline="src/util/text.cpp:hints.hpp\n")
        self.assertEqual((code, errors), (0, ""))
        # A second upward include is new, though the first stays allowed.
        upward["src/form.hpp"] = '#pragma once\n#include "text.hpp"\n#include "hints.hpp"\n'
        code, errors = run({**CLEAN, **upward}, baseline="src/util/text.cpp:hints.hpp\n")
        self.assertEqual(code, 1)
        self.assertIn("src/form.hpp:3: includes hints.hpp of the controllers layer from the model layer", errors)
        self.assertNotIn("src/util/text.cpp", errors)

    def test_a_known_cycle_passes_and_a_new_member_fails(self):
        ring = {
            "src/order_form_windows.cpp": '#include "order_form.hpp"\n#include "keys.hpp"\n',
        }
        known = "cycle keys\ncycle order_form\n"
        self.assertEqual(run({**CLEAN, **ring}, baseline=known), (0, ""))
        ring["src/app.hpp"] = '#pragma once\n#include "keys.hpp"\n'
        ring["src/keys.hpp"] = '#pragma once\n#include "app.hpp"\n'
        code, errors = run({**CLEAN, **ring}, baseline=known + "src/keys.hpp:app.hpp\n")
        self.assertEqual(code, 1)
        self.assertIn("new in it: app", errors)
        self.assertIn("src/keys.hpp:2 (keys -> app)", errors)

    def test_a_baseline_line_no_longer_needed_fails_until_removed(self):
        code, errors = run(CLEAN, baseline="# today's\nsrc/util/text.cpp:keys.hpp\ncycle keys\n")
        self.assertEqual(code, 1)
        self.assertIn("layers-baseline.txt:2: src/util/text.cpp:keys.hpp is no longer needed", errors)
        self.assertIn("layers-baseline.txt:3: cycle keys is no longer needed", errors)

    def test_a_broken_map_is_an_error_of_its_own(self):
        code, errors = run(CLEAN, layers="term: term/*\n")
        self.assertEqual(code, 2)
        self.assertIn("no roots", errors)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Runs scripts/check_layers.py on small source trees built in a temporary
folder: a tree whose includes all point down passes, and each kind of
upward include fails with the file, the line and both layers named.

Usage: check_layers_test.py [path of check_layers.py]
"""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      '..', '..', 'scripts', 'check_layers.py')

# Every layer and core sub-folder but hosts, each including the one below it
# (and a system header, a generated one and the core version header).
CLEAN = {
    'platform/files.h': '#include <string>\n',
    'core/text/join.h': '#include "platform/files.h"\n',
    'core/json/json_writer.h': '#include "core/text/join.h"\n',
    'core/results/srr_result.h': '#include "core/json/json_writer.h"\n',
    'core/model/trace.h': '#include "core/results/srr_result.h"\n',
    'core/provenance/digest.h': '#include "core/model/trace.h"\n',
    'core/metrics/srr.cc': '#include "core/provenance/digest.h"\n#include "core/version.h"\n',
    'core/analysis/analyzer.h': '#include "core/metrics/srr.h"\n',
    'core/trice/policy.h': '#include "core/analysis/analyzer.h"\n',
    'core/version.h.in': '#pragma once\n',
    'ingest/parse_trace.h': '#include "core/trice/policy.h"\n#include "otlp.pb.h"\n',
    'semantic/bow.h': '#include "ingest/parse_trace.h"\n',
    'store/trace_store.h': '#include "semantic/bow.h"\n',
    'pipeline/audit_trace.h': '#include "store/trace_store.h"\n',
    'server/router.h': '#include "pipeline/audit_trace.h"\n',
    'cli/main.cc': '#include "server/router.h"\n',
}


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, 'src', rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, os.path.join(root, 'src')],
                              capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run_check(CLEAN)
        self.assertEqual((code, out), (0, ''))

    def test_hosts_sits_between_pipeline_and_cli(self):
        tree = dict(CLEAN)
        tree['hosts/install.h'] = '#include "pipeline/audit_trace.h"\n'
        tree['cli/agent.cc'] = '#include "hosts/install.h"\n'
        self.assertEqual(run_check(tree), (0, ''))

    def test_wrong_way_includes_fail_naming_file_line_and_layers(self):
        cases = [
            ('layer above', 'core/model/fix.h', '#include "cli/output.h"',
             'src/core/model/fix.h:2: core includes cli/output.h (cli is above core)'),
            ('next layer up', 'store/row.h', '#include "pipeline/audit_trace.h"',
             'src/store/row.h:2: store includes pipeline/audit_trace.h '
             '(pipeline is above store)'),
            ('sibling', 'server/hook.cc', '#include "hosts/install.h"',
             'src/server/hook.cc:2: server includes hosts/install.h '
             '(server and hosts are siblings)'),
            ('other sibling', 'hosts/install.h', '#include "server/router.h"',
             'src/hosts/install.h:2: hosts includes server/router.h '
             '(hosts and server are siblings)'),
            ('core folder above', 'core/metrics/ccr.cc', '#include "core/analysis/token_math.h"',
             'src/core/metrics/ccr.cc:2: core/metrics includes core/analysis/token_math.h '
             '(core/analysis is above core/metrics)'),
            ('lowest core folder', 'core/text/case_map.cc', '  #  include "core/json/json_value.h"',
             'src/core/text/case_map.cc:2: core/text includes core/json/json_value.h '
             '(core/json is above core/text)'),
        ]
        for name, rel, include, message in cases:
            with self.subTest(name):
                tree = dict(CLEAN)
                tree[rel] = '// A header.\n' + include + '\n'
                code, out = run_check(tree)
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines(), [message])

    def test_folder_missing_from_the_tables_fails(self):
        tree = dict(CLEAN)
        tree['extra/a.h'] = '\n'
        tree['core/cache/b.h'] = '\n'
        code, out = run_check(tree)
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines(), [
            'src/extra: a folder the layer table does not name',
            'src/core/cache: a folder the core table does not name',
        ])


if __name__ == '__main__':
    if len(sys.argv) > 1:
        SCRIPT = sys.argv.pop(1)
    unittest.main()

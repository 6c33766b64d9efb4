#!/usr/bin/env python3
"""Synthetic redacted span parts: the shapes the receiver stores, with random
digests, ids, times and counts, for the part dictionary's entropy tables."""
import hashlib
import json
import random
import sys

rng = random.Random(20261217)
def digest(): return hashlib.sha256(str(rng.random()).encode()).hexdigest()
def hexid(n): return ''.join(rng.choice('0123456789abcdef') for _ in range(n))
tools = ['search_files', 'read_file', 'run_tests', 'get_weather', 'web_search', 'query_db', 'list_dir',
         'edit_file', 'calculator', 'fetch_url', 'send_email', 'retrieve_documents']
scopes = ['@opentelemetry/instrumentation-openai', 'openinference.instrumentation.openai', 'ai',
          'langchain', 'opentelemetry.instrumentation.openai.v2', 'traceloop.sdk', 'agent', 'my-app']
models = ['gpt-4o-mini', 'gpt-4.1', 'claude-sonnet-4', 'gemini-2.5-flash', 'llama3.1:8b', '']
out = []
for t in range(600):
    agent = '[redacted-id sha256=%s]' % digest()
    scope = rng.choice(scopes)
    root = hexid(16)
    start = 1700000000000000000 + rng.randrange(10**17)
    for k in range(rng.randrange(3, 14)):
        s = start + k * rng.randrange(10**6, 10**9)
        part = {'span_id': hexid(16)}
        if k: part['parent_span_id'] = root
        part.update({'start_time': str(s), 'end_time': str(s + rng.randrange(10**5, 10**10)),
                     'resource_agent_name': agent, 'scope': scope})
        kind = 'root' if k == 0 else rng.choice(['chat', 'chat', 'tool', 'other'])
        if rng.random() < 0.5: part['model'] = rng.choice(models)
        if kind == 'chat':
            i, o = rng.randrange(1, 20000), rng.randrange(1, 4000)
            usage = {'input_tokens': i, 'output_tokens': o}
            if rng.random() < 0.3: usage['cache_read_tokens'] = rng.randrange(0, i)
            if rng.random() < 0.5:
                usage.update({'total_source': 'reported_total', 'total_tokens': i + o})
            else:
                usage.update({'total_source': 'derived_from_reported_input_output', 'total_tokens': i + o})
            d, n = digest(), rng.randrange(5, 20000)
            step = {'id': 0, 'type': 'reasoning', 'content': '[redacted sha256=%s chars=%d]' % (d, n),
                    'tokens': usage['total_tokens']}
            if rng.random() < 0.8: step['input_context'] = '[redacted sha256=%s chars=%d]' % (digest(), rng.randrange(5, 90000))
            step.update({'flags': [], 'flag_details': []})
            part.update({'token_usage': usage, 'step': step, 'provider_reported': True,
                         'usage_clean': True, 'usage_expected': True})
        elif kind == 'tool':
            d, n = digest(), rng.randrange(2, 3000)
            step = {'id': 0, 'type': 'tool_call', 'content': '[redacted sha256=%s chars=%d]' % (d, n),
                    'tokens': 0, 'tool_name': rng.choice(tools),
                    'tool_params': {'bytes': n, 'redacted_sha256': d}, 'tool_success': rng.random() < 0.9}
            if rng.random() < 0.6: step['output'] = '[redacted sha256=%s chars=%d]' % (digest(), rng.randrange(2, 50000))
            if not step['tool_success']: step['tool_error'] = '[redacted sha256=%s chars=%d]' % (digest(), rng.randrange(2, 500))
            step.update({'flags': [], 'flag_details': []})
            part.update({'token_usage': {}, 'usage_issues': ['missing_total_token_usage'], 'step': step,
                         'usage_clean': True})
        elif kind == 'root':
            part.update({'agent_operation': True, 'agent_attribute': agent, 'token_usage': {},
                         'usage_issues': ['missing_total_token_usage'],
                         'step': {'id': 0, 'type': 'reasoning', 'content': '[redacted sha256=%s chars=%d]' % (digest(), rng.randrange(3, 40)),
                                  'tokens': 0, 'flags': [], 'flag_details': []},
                         'step_issues': ['missing_total_token_usage', 'content_missing_used_span_name'],
                         'usage_expected': True, 'span_name_content': True})
        else:
            part.update({'token_usage': {}, 'usage_issues': ['missing_total_token_usage']})
        out.append(json.dumps(part, separators=(',', ':')))
sys.stdout.write('\n'.join(out) + '\n')

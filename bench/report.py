#!/usr/bin/env python3
"""Prints one Markdown table from the results that scripts/bench.sh gathers:
decode.json (Google Benchmark) and the host_bench outputs *.txt.

usage: report.py <results-dir>
"""
import json
import os
import re
import sys

MIB = 1 << 20
KINDS = [('ascii', '(a) ASCII form'), ('utf8', '(b) UTF-8 text'), ('escapes', '(c) escapes')]
SIZES = ['1KiB', '1MiB', '64MiB']
# Goals against simdjson per kind; against RapidJSON 5x for all.
SIMDJSON_GOAL = {'ascii': 1.0, 'utf8': 1.0, 'escapes': 0.8}
RAPIDJSON_GOAL = 5.0


def load_decode(path):
    """Best bytes/s of the repetitions of each benchmark, by (parser, kind, size)."""
    best, errors = {}, {}
    if not os.path.exists(path):
        return best, errors, None
    with open(path) as f:
        data = json.load(f)
    kernel = data.get('context', {}).get('simdjson_kernel')
    for b in data.get('benchmarks', []):
        if b.get('run_type') != 'iteration':
            continue
        m = re.match(r'decode/([^/]+)/([^/]+)/([^/]+)', b.get('run_name', b['name']))
        if not m:
            continue
        key = m.groups()
        if b.get('error_occurred'):
            errors[key] = b.get('error_message', 'error')
            continue
        best[key] = max(best.get(key, 0.0), b.get('bytes_per_second', 0.0))
    return best, errors, kernel


def load_host(directory):
    """name -> list of float values from the host_bench outputs, and errors."""
    values, errors = {}, {}
    for entry in sorted(os.listdir(directory)):
        if not entry.startswith('host-'):
            continue
        path = os.path.join(directory, entry)
        host = entry.split('-')[1]  # host-<navbridge|floor>-<what>-<n>.txt
        if entry.endswith('.err'):
            text = open(path).read().strip()
            if text:
                errors[host] = text.splitlines()[-1]
            continue
        for line in open(path):
            parts = line.split()
            if len(parts) == 2:
                values.setdefault((host, parts[0]), []).append(float(parts[1]))
    return values, errors


def gbps(v):
    return f'{v / 1e9:.2f} GB/s'


def verdict(ok):
    return 'yes' if ok else 'NO'


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    directory = sys.argv[1]
    decode, decode_errors, kernel = load_decode(os.path.join(directory, 'decode.json'))
    host, host_errors = load_host(directory)

    rows = []

    def add(measure, ours, reference, ratio, goal, met):
        rows.append((measure, ours, reference, ratio, goal, met))

    peers = [('simdjson', f'simdjson ({kernel})' if kernel else 'simdjson', SIMDJSON_GOAL),
             ('simdjson_avx2', 'simdjson (haswell, AVX2)', None),
             ('rapidjson', 'RapidJSON', None)]
    for size in SIZES:
        for kind, kind_label in KINDS:
            ours = decode.get(('navbridge', kind, size))
            for peer, peer_label, goals in peers:
                theirs = decode.get((peer, kind, size))
                if peer == 'simdjson_avx2' and theirs is None and (peer, kind, size) not in decode_errors:
                    continue  # the best kernel is the AVX2 one: nothing more to show
                if peer == 'rapidjson':
                    goal = RAPIDJSON_GOAL
                elif goals is not None:
                    goal = goals[kind]
                else:
                    goal = None
                measure = f'decode {kind_label}, {size}: vs {peer_label}'
                if ours is None or theirs is None:
                    why = decode_errors.get(('navbridge', kind, size)) or decode_errors.get((peer, kind, size)) \
                        or 'not run'
                    add(measure, gbps(ours) if ours else 'n/a', gbps(theirs) if theirs else 'n/a',
                        'n/a', f'>= {goal:.1f}x' if goal else 'info', f'n/a ({why})')
                    continue
                ratio = ours / theirs
                add(measure, gbps(ours), gbps(theirs), f'{ratio:.2f}x',
                    f'>= {goal:.1f}x' if goal else 'info', verdict(ratio >= goal) if goal else '-')

    def best(host_name, metric, pick):
        v = host.get((host_name, metric))
        return pick(v) if v else None

    def host_row(measure, metric, pick, fmt, goal_text, check):
        ours = best('navbridge', metric, pick)
        floor = best('floor', metric, pick)
        if ours is None or floor is None:
            why = host_errors.get('navbridge') or host_errors.get('floor') or 'not run'
            add(measure, fmt(ours) if ours is not None else 'n/a',
                fmt(floor) if floor is not None else 'n/a', 'n/a', goal_text, f'n/a ({why})')
            return
        ratio = ours / floor
        add(measure, fmt(ours), fmt(floor), f'{ratio:.2f}x', goal_text,
            verdict(check(ratio)) if check else '-')

    host_row('host (a) ping round trips per second, one session: vs C floor', 'pings_per_s', max,
             lambda v: f'{v:,.0f}/s', '>= 0.8x', lambda r: r >= 0.8)
    host_row('host (b) spawn to first reply (median): vs C floor', 'startup_ms_median', min,
             lambda v: f'{v:.2f} ms', '<= 1.5x', lambda r: r <= 1.5)
    host_row('host (c) 64 MiB text command, wall: vs C floor', 'bigframe_wall_ms', min,
             lambda v: f'{v:.0f} ms', 'info', None)

    frame = best('navbridge', 'bigframe_bytes', max)
    rss = best('navbridge', 'bigframe_max_rss_kib', min)
    floor_rss = best('floor', 'bigframe_max_rss_kib', min)
    if frame and rss:
        peak = rss * 1024
        limit = 2 * frame + 8 * MIB
        add('host (c) 64 MiB text command, peak RSS (/usr/bin/time -v): vs frame size',
            f'{peak / MIB:.1f} MiB = {peak / frame:.2f}x frame',
            f'C floor {floor_rss * 1024 / MIB:.1f} MiB' if floor_rss else 'C floor n/a',
            f'{peak / frame:.2f}x', f'<= 2x + 8 MiB ({limit / MIB:.0f} MiB)', verdict(peak <= limit))
    else:
        why = host_errors.get('navbridge', 'not run')
        add('host (c) 64 MiB text command, peak RSS: vs frame size', 'n/a', 'n/a', 'n/a',
            '<= 2x + 8 MiB', f'n/a ({why})')

    header = ('measure', 'navbridge', 'reference', 'ratio', 'goal', 'met')
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]

    def line(cells):
        return '| ' + ' | '.join(str(c).ljust(w) for c, w in zip(cells, widths)) + ' |'

    print(line(header))
    print('|' + '|'.join('-' * (w + 2) for w in widths) + '|')
    for r in rows:
        print(line(r))
    print()
    print('Decode figures: best of 3 repetitions, bytes of payload per CPU second; '
          'the three parsers get the same bytes and must return the same request_body.')


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Prints one Markdown table from the results that scripts/bench.sh gathers:
decode.json (Google Benchmark), the host_bench outputs host-*.txt and the
process_bench outputs proc-*.txt; then how each parser and process is fed
and what is timed.

usage: report.py <results-dir>
"""
import json
import os
import re
import sys
import textwrap

MIB = 1 << 20
KINDS = {'ascii': '(a) ASCII form', 'utf8': '(b) UTF-8 text', 'escapes': '(c) escapes'}
SIZES = ['1KiB', '1MiB', '64MiB']
SIMDJSON_GOAL = 1.0
# Each navbridge kernel against simdjson's kernel of the same processor class.
SAME_CLASS_GOAL = 1.2
SAME_CLASS = [('avx512', 'icelake', 'AVX-512 (BW, VBMI, VBMI2)'), ('avx2', 'haswell', 'AVX2'),
              ('ssse3', 'westmere', 'SSSE3 / SSE4.2 and CLMUL'), ('sse2', 'fallback', 'SSE2')]
RAPIDJSON_GOAL = {'ascii': 5.0, 'utf8': 5.0, 'escapes': 2.5}
# The SSSE3 kernel on multi-byte UTF-8, against the SSE2 kernel it replaces
# in the i686 exe on processors without AVX2.
SSSE3_OVER_SSE2_GOAL = 3.0
PROCESS_PAYLOADS = {
    'ascii': 'request_body (a) ASCII',
    'utf8': 'request_body (b) UTF-8',
    'escapes': 'request_body (c) escapes',
    'unknown': 'unknown member, skipped',
}
# A 64 MiB text command or navigation request may take at most this much
# resident memory.
RSS_FACTOR, RSS_SLACK = 1.05, 8 * MIB
SESSION_GROWTH_LIMIT_KIB = 1024

DECODE_HEADING = 'decode rows (decode_bench, one process, bytes of payload per second, best of its repetitions):'
# How decode_bench feeds each parser, unless it says so itself in the label of
# the parser's benchmarks or in a context entry named <parser>_fed.
DECODE_FEEDING = {
    'navbridge': "decode_message() over the payload's bytes, already in memory",
    'simdjson': 'DOM parser (whole document validated), allocated once; parses a padded copy of '
                "the payload made once; the three members looked up as string_views into the "
                "parser's string buffer",
    'rapidjson': 'Reader::Parse with kParseValidateEncodingFlag over a StringStream of the '
                 'payload; the SAX handler copies the three members into std::string',
}
DECODE_TIMED = """\
  timed: the parse and the three fields, per iteration; not timed: making the payload, the
  padded copy, the parser's allocation, and the check (before timing) that every parser
  returns the generator's request_body"""


PROCESS_FEEDING = """\
whole-process rows (process_bench: spawn to exit on the parent's steady clock, best of {runs}
runs, the three programs taking turns in two rounds after one untimed warm-up run each, so the
file is in the page cache; each runs under /usr/bin/time -f %M for its peak RSS, whose fork and
exec, about a millisecond, every program's time includes):
  navbridge-decode {flag}FILE
  simdjson_decode_file [--ondemand] FILE: simdjson::padded_string::load (one read at the
             file's size into a padded buffer), then either dom::parser::parse (validates the
             whole document, the skipped member included; kernel picked at run time) or, with
             --ondemand, the on-demand parser visiting every value (keys and strings unescaped,
             numbers parsed, literals checked, so that it validates as much; compiled with
             -march=native, since on-demand runs the kernel it was compiled for); url,
             request_body and request_headers picked as decode_message matches them; prints
             their lengths
  payloads: url, request_headers and request_body, where the bulk is either request_body (the
  decode rows' three kinds) or a member "form_state" that no field takes: an array of records
  with ASCII, UTF-8 and escaped strings, numbers, literals, a nested array and an object
  timed: exec, reading the file, parsing, printing one short line, exit; not timed: making
  the payload file (bench/make_payload), checking each run's output line against it"""

HOST_FEEDING = """\
host rows (host_bench drives the host over pipes as a browser does; C floor = bench/floor_host.c,
which reads each frame with read() into malloc'ed memory and answers a fixed frame; both are
linked as static PIEs, as the shipped exe is static, where the toolchain makes them):
  ping round trips: one session, one frame written, its reply read, repeated; best round
  spawn to first reply: posix_spawn, one ping, its reply; median of each round, best round
  big text command, big navigation request (its bulk, plain ASCII form text, in request_body):
  the frame is built before the clock starts; timed from spawn to the reply (and to the exit,
  shown as info); peak RSS is the host's VmHWM once it has replied, against the frame's size
  (length prefix included); best round for time, largest for memory
  under Wine: navbridge.exe (win64 build, stripped of its debug information as the shipped exe
  is) and bench/floor_host_win.c built by the same mingw-w64
  compiler, each started by /usr/lib/wine/wine64 in one private prefix whose wineserver stays
  up; after 3 untimed starts, the median of each round, best round
long session (one host process; writer thread and reader concurrently, pings pipelined):
  {pings} pings, then {commands} text commands of 1 byte to 1 MiB, log-uniform from a fixed
  seed (the first two are 1 byte and 1 MiB); VmRSS from /proc/PID/status every second from
  the first reply on, once after 1,000 replies and once after the last reply"""


# Suffixes Google Benchmark adds to a name besides those of the form key:value.
TIMING_SUFFIXES = {'manual_time', 'real_time', 'process_time'}


def strip_options(name):
    """A benchmark's name without Google Benchmark's option suffixes."""
    return '/'.join(p for p in name.split('/') if ':' not in p and p not in TIMING_SUFFIXES)


def load_decode(path):
    """Best bytes/s (or, without it, the best time) of the repetitions of each
    benchmark by base name, errors, the context and the names in run order."""
    best, times, errors, order = {}, {}, {}, []
    if not os.path.exists(path):
        return best, times, errors, {}, order, {}
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        return best, times, {'decode_bench': f'unreadable decode.json: {e}'}, {}, order, {}
    labels = {}
    for b in data.get('benchmarks', []):
        if b.get('run_type', 'iteration') != 'iteration':
            continue
        name = strip_options(b.get('run_name', b.get('name', '?')))
        if name not in order:
            order.append(name)
        parts = name.split('/')
        if b.get('label') and len(parts) > 1 and parts[0] == 'decode':
            labels.setdefault(parts[1], b['label'])
        if b.get('error_occurred'):
            errors[name] = b.get('error_message', 'error')
            continue
        if 'bytes_per_second' in b:
            best[name] = max(best.get(name, 0.0), b['bytes_per_second'])
        elif 'real_time' in b:
            time = (b['real_time'], b.get('time_unit', 'ns'))
            times[name] = min(times.get(name, time), time)
    return best, times, errors, data.get('context', {}), order, labels


def load_values(directory, prefix):
    """(program, metric) -> list of values from the "name value" lines of the
    files <prefix>-<program>-<what>-..., and the last error line of each
    (program, what). For proc files the metric is (what, name)."""
    values, errors = {}, {}
    for entry in sorted(os.listdir(directory)):
        if not entry.startswith(prefix + '-'):
            continue
        path = os.path.join(directory, entry)
        parts = entry.split('-')
        program = parts[1]
        key = (program, parts[2])
        if entry.endswith('.err'):
            text = open(path, errors='replace').read().strip()
            if text:
                errors[key] = text.splitlines()[-1][:160]
            continue
        for line in open(path, errors='replace'):
            words = line.split()
            if len(words) != 2:
                continue
            try:
                value = float(words[1])
            except ValueError:
                continue
            metric = words[0] if prefix == 'host' else (parts[2], words[0])
            values.setdefault((program, metric), []).append(value)
    return values, errors


def gbps(v):
    return f'{v / 1e9:.2f} GB/s'


def mib(kib):
    return f'{kib / 1024:.1f} MiB'


def verdict(ok):
    return 'yes' if ok else 'NO'


def size_label(nbytes):
    return f'{nbytes / MIB:.0f} MiB' if nbytes >= MIB else f'{nbytes:.0f} B'


class Table:
    def __init__(self):
        self.rows = []

    def add(self, measure, ours, reference, ratio, goal, met):
        self.rows.append((measure, ours, reference, ratio, goal, met))

    def print(self):
        header = ('measure', 'navbridge', 'reference', 'ratio', 'goal', 'met')
        widths = [max(len(str(r[i])) for r in self.rows + [header]) for i in range(len(header))]

        def line(cells):
            return '| ' + ' | '.join(str(c).ljust(w) for c, w in zip(cells, widths)) + ' |'

        print(line(header))
        print('|' + '|'.join('-' * (w + 2) for w in widths) + '|')
        for r in self.rows:
            print(line(r))


def decode_rows(table, directory):
    best, times, errors, context, order, labels = load_decode(os.path.join(directory, 'decode.json'))
    if not order:
        why = errors.get('decode_bench') or 'not run (see decode.txt)'
        table.add('decode rows', 'n/a', 'n/a', 'n/a', '>= 1.0x simdjson', f'n/a ({why})')
        return context, labels
    kernel = context.get('simdjson_kernel')
    shown = set()
    sizes = SIZES + sorted({n.split('/')[3] for n in order
                            if n.count('/') == 3 and n.split('/')[3] not in SIZES})

    def figure(name):
        if name in best:
            return gbps(best[name])
        if name in times:
            return f'{times[name][0]:.3g} {times[name][1]}'
        return 'n/a'

    def compare(measure, ours, theirs, goal):
        shown.update([ours, theirs])
        goal_text = f'>= {goal:.1f}x' if goal else 'info'
        if ours in best and theirs in best and best[theirs] > 0:
            ratio = best[ours] / best[theirs]
            met = verdict(ratio >= goal) if goal else '-'
            table.add(measure, figure(ours), figure(theirs), f'{ratio:.2f}x', goal_text, met)
        else:
            why = errors.get(ours) or errors.get(theirs) or 'not run'
            table.add(measure, figure(ours), figure(theirs), 'n/a', goal_text, f'n/a ({why})')

    # navbridge with the kernel it picks, then with each other kernel.
    variants = ['navbridge'] + sorted({n.split('/')[1] for n in order
                                       if n.startswith('decode/navbridge_')})

    def kernel_of(variant):
        named = (labels.get(variant) or '').split(',')[0].strip()
        return named or variant.partition('_')[2] or 'picked'

    # The classes this processor cannot run: one line each instead of their rows.
    ours_run = context.get('navbridge_kernels', '').split()
    theirs_run = context.get('simdjson_classes', '').split()
    for ours_kernel, theirs_kernel, needs in SAME_CLASS:
        lacking = [what for what, runs in ((f'navbridge {ours_kernel}', ours_kernel in ours_run),
                                           (f'simdjson {theirs_kernel}', theirs_kernel in theirs_run))
                   if not runs]
        if lacking and (ours_run or theirs_run):
            table.add(f'decode, {ours_kernel} vs simdjson {theirs_kernel} (same class)', 'skipped',
                      '', '', f'>= {SAME_CLASS_GOAL:.1f}x',
                      f'- (this processor does not run {" or ".join(lacking)}; needs {needs})')

    for size in sizes:
        for kind, kind_label in KINDS.items():
            if not any(n in order for n in (f'decode/navbridge/{kind}/{size}',
                                            f'decode/simdjson/{kind}/{size}')):
                continue
            for variant in variants:
                ours = f'decode/{variant}/{kind}/{size}'
                if variant != 'navbridge' and ours not in order:
                    continue
                which = kernel_of(variant) + (' (picked)' if variant == 'navbridge' else '')
                # The picked kernel against simdjson's best; every kernel
                # against simdjson's of its class below.
                if variant == 'navbridge':
                    compare(f'decode {kind_label}, {size}, {which}: vs simdjson ({kernel})'
                            if kernel else f'decode {kind_label}, {size}, {which}: vs simdjson',
                            ours, f'decode/simdjson/{kind}/{size}', SIMDJSON_GOAL)
                compare(f'decode {kind_label}, {size}, {which}: vs RapidJSON', ours,
                        f'decode/rapidjson/{kind}/{size}', RAPIDJSON_GOAL[kind])
            for ours_kernel, theirs_kernel, _ in SAME_CLASS:
                variant = 'navbridge' if kernel_of('navbridge') == ours_kernel \
                    else f'navbridge_{ours_kernel}'
                ours = f'decode/{variant}/{kind}/{size}'
                theirs = f'decode/simdjson_{theirs_kernel}/{kind}/{size}'
                if ours not in order or theirs not in order:
                    shown.update([ours, theirs])
                    continue
                which = ours_kernel + (' (picked)' if variant == 'navbridge' else '')
                compare(f'decode {kind_label}, {size}, {which}: vs simdjson {theirs_kernel} '
                        '(same class)', ours, theirs, SAME_CLASS_GOAL)
            # The kernel the i686 exe picks without AVX2, against the SSE2 one it
            # replaces there (both measured on this build of the same source).
            if kind == 'utf8' and f'decode/navbridge_ssse3/{kind}/{size}' in order:
                compare(f'decode {kind_label}, {size}, ssse3: vs sse2',
                        f'decode/navbridge_ssse3/{kind}/{size}',
                        f'decode/navbridge_sse2/{kind}/{size}', SSSE3_OVER_SSE2_GOAL)
            # Whether the picked kernel pays over AVX2 where it is another one
            # (AVX-512): shown for every kind and size.
            picked = kernel_of('navbridge')
            if picked not in ('avx2', 'picked') and f'decode/navbridge_avx2/{kind}/{size}' in order:
                compare(f'decode {kind_label}, {size}, {picked} (picked): vs avx2',
                        f'decode/navbridge/{kind}/{size}', f'decode/navbridge_avx2/{kind}/{size}',
                        None)
    # Every other benchmark the run holds, against simdjson where it names a kind and size.
    for name in order:
        if name in shown:
            continue
        parts = name.split('/')
        reference = None
        if len(parts) >= 4 and parts[0] == 'decode':
            reference = f'decode/simdjson/{parts[2]}/{parts[3]}'
        if reference in best and name in best:
            table.add(f'{name}: vs simdjson', figure(name), figure(reference),
                      f'{best[name] / best[reference]:.2f}x', 'info', '-')
        else:
            table.add(name, figure(name), '', '', 'info',
                      f'n/a ({errors[name]})' if name in errors else '-')
    return context, labels


def host_rows(table, directory):
    host, errors = load_values(directory, 'host')

    def pick(name, metric, how):
        v = host.get((name, metric))
        return how(v) if v else None

    def why(what):
        return errors.get(('navbridge', what)) or errors.get(('floor', what)) or 'not run'

    def ratio_row(measure, metric, how, fmt, goal_text, check):
        ours, floor = pick('navbridge', metric, how), pick('floor', metric, how)
        if ours is None or floor is None:
            table.add(measure, fmt(ours) if ours is not None else 'n/a',
                      fmt(floor) if floor is not None else 'n/a', 'n/a', goal_text,
                      f'n/a ({why(metric.split("_")[0])})')
            return
        ratio = ours / floor
        table.add(measure, fmt(ours), fmt(floor), f'{ratio:.2f}x', goal_text,
                  verdict(check(ratio)) if check else '-')

    ratio_row('host ping round trips per second, one session: vs C floor', 'pings_per_s', max,
              lambda v: f'{v:,.0f}/s', '>= 1.0x', lambda r: r >= 1.0)
    ratio_row('host spawn to first reply (median): vs C floor', 'startup_ms_median', min,
              lambda v: f'{v:.2f} ms', '<= 1.1x', lambda r: r <= 1.1)
    wine_startup_row(table, host, errors)

    for what, kind in (('bigframe', 'text command'), ('bignav', 'navigation request')):
        big_rows(table, host, pick, why, ratio_row, what, kind)
    return host, errors


def wine_startup_row(table, host, errors):
    """navbridge.exe against the mingw floor exe, both under 64-bit Wine."""
    measure = 'host spawn to first reply under Wine (win64 exe, median): vs mingw floor exe'
    ours, floor = host.get(('navbridge.exe', 'startup_ms_median')), host.get(('floor.exe', 'startup_ms_median'))
    if ours and floor:
        ratio = min(ours) / min(floor)
        table.add(measure, f'{min(ours):.1f} ms', f'{min(floor):.1f} ms', f'{ratio:.2f}x', '<= 1.1x',
                  verdict(ratio <= 1.1))
    else:
        why = errors.get(('navbridge.exe', 'startup')) or errors.get(('floor.exe', 'startup')) or 'not run'
        table.add(measure, f'{min(ours):.1f} ms' if ours else 'n/a',
                  f'{min(floor):.1f} ms' if floor else 'n/a', 'n/a', '<= 1.1x', f'n/a ({why})')
        return
    # Wine's start is long and a busy machine stretches it: the CPU time of
    # the process (the exe and Wine's loader in it, not the wineserver) too.
    ours, floor = host.get(('navbridge.exe', 'startup_cpu_ms_median')), host.get(('floor.exe', 'startup_cpu_ms_median'))
    if ours and floor:
        table.add('host start under Wine, CPU time of the process (median): vs mingw floor exe',
                  f'{min(ours):.1f} ms', f'{min(floor):.1f} ms', f'{min(ours) / min(floor):.2f}x', 'info', '-')


def big_rows(table, host, pick, why, ratio_row, what, kind):
    frame = pick('navbridge', f'{what}_bytes', max) or pick('floor', f'{what}_bytes', max)
    label = size_label(frame) if frame else '64 MiB'
    ratio_row(f'host {label} {kind}, spawn to reply: vs C floor', f'{what}_wall_ms', min,
              lambda v: f'{v:.0f} ms', '<= 1.1x', lambda r: r <= 1.1)
    ratio_row(f'host {label} {kind}, spawn to exit: vs C floor', f'{what}_exit_ms', min,
              lambda v: f'{v:.0f} ms', 'info', None)
    rss = pick('navbridge', f'{what}_max_rss_kib', max)
    floor_rss = pick('floor', f'{what}_max_rss_kib', max)
    goal_text = f'<= {RSS_FACTOR}x frame + 8 MiB'
    if frame and rss:
        peak, limit = rss * 1024, RSS_FACTOR * frame + RSS_SLACK
        table.add(f'host {label} {kind}, peak RSS: vs frame size',
                  f'{mib(rss)} = {peak / frame:.2f}x frame',
                  f'C floor {mib(floor_rss)} = {floor_rss * 1024 / frame:.2f}x' if floor_rss else 'C floor n/a',
                  f'{peak / frame:.2f}x', f'{goal_text} ({limit / MIB:.1f} MiB)', verdict(peak <= limit))
    else:
        table.add(f'host {label} {kind}, peak RSS: vs frame size', 'n/a', 'n/a', 'n/a',
                  goal_text, f'n/a ({why(what)})')


def process_rows(table, directory, meta):
    values, errors = load_values(directory, 'proc')
    if not values and not errors:
        return
    kernels = meta.get('simdjson_kernels', '').split()
    kernel = dict(zip(kernels[::2], kernels[1::2]))
    references = [('simdjson', f'simdjson DOM ({kernel.get("dom", "?")})'),
                  ('ondemand', f'simdjson on-demand ({kernel.get("ondemand", "?")})')]
    for payload, payload_label in PROCESS_PAYLOADS.items():
        def pick(program, metric, how):
            v = values.get((program, (payload, metric)))
            return how(v) if v else None

        size = max((pick(p, 'payload_bytes', max) or 0) for p in ('navbridge', 'simdjson', 'ondemand'))
        failed = [errors[(p, payload)] for p in ('navbridge', 'simdjson', 'ondemand')
                  if (p, payload) in errors]
        if not size and not failed:
            continue
        label = size_label(size) if size else '?'
        ours = pick('navbridge', 'process_wall_ms_min', min)
        for program, reference in references:
            theirs = pick(program, 'process_wall_ms_min', min)
            measure = f'process {label}, bulk in {payload_label}: wall vs {reference}'
            if ours and theirs:
                ratio = theirs / ours
                table.add(measure, f'{ours:.1f} ms', f'{theirs:.1f} ms', f'{ratio:.2f}x',
                          '>= 1.0x (speed)', verdict(ratio >= 1.0))
            else:
                why = errors.get(('navbridge', payload)) or errors.get((program, payload)) or 'not run'
                table.add(measure, f'{ours:.1f} ms' if ours else 'n/a',
                          f'{theirs:.1f} ms' if theirs else 'n/a', 'n/a', '>= 1.0x (speed)', f'n/a ({why})')
        rss = pick('navbridge', 'process_max_rss_kib', max)
        dom_rss = pick('simdjson', 'process_max_rss_kib', max)
        od_rss = pick('ondemand', 'process_max_rss_kib', max)
        measure = f'process {label}, bulk in {payload_label}: peak RSS vs file size'

        def relative(kib):
            return f'{mib(kib)} = {kib * 1024 / size:.2f}x' if kib and size else 'n/a'

        table.add(measure, relative(rss), f'DOM {relative(dom_rss)}, on-demand {relative(od_rss)}',
                  f'{rss / dom_rss:.2f}x of DOM' if rss and dom_rss else 'n/a', 'info', '-')


def session_rows(table, host, errors, meta):
    def get(name, metric):
        v = host.get((name, metric))
        return v[-1] if v else None

    def figures(name):
        keys = ['session_rss_first_kib', 'session_rss_after_1000_kib', 'session_rss_peak_kib',
                'session_rss_last_kib']
        v = [get(name, k) for k in keys]
        if any(x is None for x in v):
            return None, 'n/a'
        return v, 'first {} / after 1,000 {} / peak {} / last {}'.format(*(mib(x) for x in v))

    if 'session_pings' not in meta:
        return
    ours, ours_text = figures('navbridge')
    _, floor_text = figures('floor')
    measure = f'long session, {int(meta["session_pings"]):,} pings + ' \
              f'{int(meta["session_commands"]):,} commands: VmRSS'
    goal_text = 'last <= after 1,000 + 1 MiB'
    if ours is None:
        why = errors.get(('navbridge', 'session'), 'not run')
        table.add(measure, ours_text, f'C floor: {floor_text}', 'n/a', goal_text, f'n/a ({why})')
        return
    growth = ours[3] - ours[1]
    table.add(measure, ours_text, f'C floor: {floor_text}', f'{growth / 1024:+.2f} MiB', goal_text,
              verdict(growth <= SESSION_GROWTH_LIMIT_KIB))
    seconds, hwm = get('navbridge', 'session_seconds'), get('navbridge', 'session_rss_hwm_kib')
    samples = get('navbridge', 'session_samples')
    if seconds is not None and hwm is not None and samples is not None:
        table.add('long session: duration, samples, VmHWM',
                  f'{seconds:.1f} s, {samples:.0f} samples, VmHWM {mib(hwm)}', '', '', 'info', '-')


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    directory = sys.argv[1]
    table = Table()
    meta = {}
    meta_path = os.path.join(directory, 'meta.txt')
    if os.path.exists(meta_path):
        for line in open(meta_path):
            key, _, value = line.strip().partition(' ')
            meta[key] = value
    context, labels = decode_rows(table, directory)
    host, host_errors = host_rows(table, directory)
    process_rows(table, directory, meta)
    session_rows(table, host, host_errors, meta)
    table.print()

    print()
    print(DECODE_HEADING)
    # decode_bench's own words win: each benchmark's label, its context's "fed".
    fed = dict(DECODE_FEEDING)
    fed.update(labels)
    fed.update({k[:-len('_fed')]: v for k, v in context.items() if k.endswith('_fed')})
    width = max(len(parser) for parser in fed) + 1
    for parser, text in fed.items():
        print(textwrap.fill(text, width=96, initial_indent=f'  {parser:<{width}}',
                            subsequent_indent=' ' * (width + 2)))
    if 'fed' in context:
        print(textwrap.fill(context['fed'], width=96, initial_indent='  ', subsequent_indent='  '))
    else:
        print(DECODE_TIMED)
    for key, value in sorted(context.items()):
        if key.endswith('_kernel'):
            print(f'  {key}: {value}')
    print()
    flag = '--lengths ' if meta.get('decode_output', 'lengths') == 'lengths' else ''
    runs = meta.get('process_runs')
    print(PROCESS_FEEDING.format(runs=2 * int(runs) if runs else '?', flag=flag))
    if flag == '':
        print(f'  NOTE: navbridge-decode --lengths printed "{meta.get("decode_probe", "")}" for a test\n'
              '  payload, not its lengths, so it ran without --lengths and printed the texts in hex,\n'
              '  which costs it time and memory that the simdjson programs do not spend')
    print()
    print(HOST_FEEDING.format(pings=meta.get('session_pings', '?'),
                              commands=meta.get('session_commands', '?')))


if __name__ == '__main__':
    main()

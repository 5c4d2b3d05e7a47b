#!/bin/sh
# navbridge-decode over files and standard input, with and without --lengths:
# the line printed and the exit status for each body.
#   decode_tool_test.sh NAVBRIDGE_DECODE
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# check NAME EXPECTED_STATUS EXPECTED_LINE ARGS... (the body is in $work/body)
check() {
  name=$1 want_status=$2 want_line=$3
  shift 3
  line=$("$tool" "$@" 2>"$work/err")
  status=$?
  if [ "$status" != "$want_status" ] || [ "$line" != "$want_line" ]; then
    echo "FAIL $name: status $status, line '$line'; expected $want_status, '$want_line'" >&2
    cat "$work/err" >&2
    failed=1
  fi
}

printf '{"url":"http://example.com/","request_body":"a=1"}' >"$work/body"
check "navigation, hex" 0 "NAV 687474703a2f2f6578616d706c652e636f6d2f 613d31 -" "$work/body"
check "navigation, lengths" 0 "NAV 19 3 0" --lengths "$work/body"
check "navigation, lengths from stdin" 0 "NAV 19 3 0" --lengths <"$work/body"

# Escapes shorten the texts: 70 x 'a' then \n and \u00e9 (2 bytes) is 73 bytes.
run=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
printf '{"request_headers":"X: 1\\r\\n","url":"u","request_body":"%s\\n\\u00e9"}' "$run" >"$work/body"
check "escapes, lengths" 0 "NAV 1 73 6" --lengths "$work/body"
printf '"ping"' >"$work/body"
check "text, hex" 0 "TEXT 70696e67" "$work/body"
check "text, lengths" 0 "TEXT 4" --lengths "$work/body"
printf '"%s\\u0000"' "$run" >"$work/body"
check "text holding U+0000, lengths" 0 "TEXT 71" --lengths "$work/body"

: >"$work/body"
check "empty file" 1 "ERR eof_value 1 0" --lengths "$work/body"
printf '{"url":1}' >"$work/body"
check "no match" 1 "NOMATCH 0 0" --lengths "$work/body"
printf '"%s\303"' "$run" >"$work/body"
check "invalid UTF-8" 1 "ERR invalid_code_point 1 73" --lengths "$work/body"

check "missing file" 2 "" --lengths "$work/missing"
check "two files" 2 "" --lengths "$work/body" "$work/body"
exit $failed

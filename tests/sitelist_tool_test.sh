#!/bin/sh
# navbridge-sitelist from outside: the lines printed, standard error and the
# exit status for a few requests, good and bad.
#   sitelist_tool_test.sh NAVBRIDGE_SITELIST
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# check NAME EXPECTED_STATUS EXPECTED_STDOUT EXPECTED_STDERR REQUEST
check() {
  name=$1 want_status=$2 want_out=$3 want_err=$4
  printf '%s' "$5" | "$tool" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
  if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ] || [ "$err" != "$want_err" ]; then
    printf 'FAIL %s: status %s; expected %s\n--- stdout\n%s\n--- expected\n%s\n--- stderr\n%s\n--- expected\n%s\n' \
      "$name" "$status" "$want_status" "$out" "$want_out" "$err" "$want_err" >&2
    failed=1
  fi
}

nl='
'
check "IESiteListMode as the policy's number, with the IE side" 0 \
'{"url":"http://CORP.TEST./%6Cogin","action":"stay","reason":"greylist","rule":"corp.test/login","ieSide":"stay"}'"$nl"\
'{"url":"http://www.corp.test/app","action":"switch","reason":"sitelist","rule":"corp.test","ieSide":"stay"}'"$nl"\
'{"url":"http://sso.corp.test/","action":"stay","reason":"sitelist","rule":"!sso.corp.test","ieSide":"stay"}'"$nl"\
'{"url":"http://corp.test/public","action":"stay","reason":"sitelist","rule":"!corp.test/public","ieSide":"return"}'"$nl"\
'{"url":"https://notcorp.test/","action":"stay","reason":"default","rule":null,"ieSide":"return"}'"$nl"\
'{"url":"file:///c:/x.hta","action":"stay","reason":"protocol","rule":null,"ieSide":"ignore"}' '' \
'{"mode": 1, "switchRules": ["corp.test", "!sso.corp.test", "!corp.test/public"], "greyRules": ["corp.test/login"],
  "neutralRules": ["!sso.corp.test"],
  "urls": ["http://CORP.TEST./%6Cogin", "http://www.corp.test/app", "http://sso.corp.test/", "http://corp.test/public",
           "https://notcorp.test/", "file:///c:/x.hta"]}'

check "Default mode by name, escapes in and out, no IE side" 0 \
'{"url":"http://notcorp.test/\u0001\"","action":"switch","reason":"sitelist","rule":"corp.test"}'"$nl"\
'{"url":"http://münchen.de/","action":"switch","reason":"sitelist","rule":"xn--mnchen-3ya.de/"}' '' \
'{"mode":"Default","switchRules":["corp.test","xn--mnchen-3ya.de/"],"urls":["http://notcorp.test/\u0001\"","http://m\u00fcnchen.de/"]}'

check "no URLs" 0 '' '' '{"urls": [], "mode": "IESiteListMode"}'

check "an unknown member" 2 '' \
  'navbridge-sitelist: unknown member "greyListRules" (expected mode, switchRules, greyRules, urls, neutralRules)' \
  '{"greyListRules": ["a.test"], "urls": ["http://a.test/"]}'
check "rules that are not strings" 2 '' 'navbridge-sitelist: switchRules must be a list of strings' \
  '{"switchRules": "a.test", "urls": []}'
check "a mode of the wrong type" 2 '' \
  'navbridge-sitelist: mode must be a string or a number ("Default", "IESiteListMode", 0, 1)' '{"mode": null, "urls": []}'
check "no urls" 2 '' 'navbridge-sitelist: urls is missing: the list of URLs to decide' '{"switchRules": []}'
check "not JSON" 2 '' 'navbridge-sitelist: the input is not JSON (line 2, column 3)' '{"urls":
 [,]}'
check "two objects" 2 '' 'navbridge-sitelist: the input must be one JSON object, with nothing after it' \
  '{"urls": []} {"urls": []}'
exit $failed

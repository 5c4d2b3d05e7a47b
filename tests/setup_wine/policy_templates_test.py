"""packaging/policy_templates.py: the ADMX/ADML it writes, and, under Wine,
doctor reading back every value the ADMX defines.

  python3 -m pytest tests/setup_wine/policy_templates_test.py

The Wine part runs when NAVBRIDGE_SETUP_EXE (the x86_64 navbridge-setup.exe)
and NAVBRIDGE_HOST_EXE are set, with WINEPREFIX pointing at a prefix whose
wineserver runs (scripts/test-setup-wine.sh does so).
"""
import json
import re
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..")
sys.path.insert(0, os.path.join(ROOT, "packaging"))
import policy_templates  # noqa: E402  (after the path to it)

CHROME_ID = "a" * 32
FIREFOX_ID = "navbridge@example.org"
NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
WINE64 = "/usr/lib/wine/wine64"
# The registry type each schema type is read as.
REG_TYPE = {"string": "REG_SZ", "integer": "REG_DWORD", "array": "list of REG_SZ",
            "boolean": "REG_DWORD 1 or 0"}


@pytest.fixture(scope="module")
def out_dir():
    d = tempfile.mkdtemp(prefix="policy-templates.")
    subprocess.run([sys.executable, os.path.join(ROOT, "packaging/policy_templates.py"), d,
                    "--chromium-id", CHROME_ID, "--firefox-id", FIREFOX_ID], check=True,
                   stdout=subprocess.DEVNULL)
    yield d
    shutil.rmtree(d)


@pytest.fixture(scope="module")
def schema():
    with open(os.path.join(ROOT, "extension/managed_schema.json"), encoding="utf-8") as f:
        return json.load(f)["properties"]


def parse(path):
    return ET.parse(path).getroot()  # raises on XML that is not well-formed


def registry_values(policy):
    """The registry values an enabled policy writes, as the ADMX defines them:
    (key, value name or None for a list's numbered values, registry type,
    the element). A boolean is the policy's own value: 1 enabled, 0 disabled."""
    key = policy.get("key")
    if policy.find("p:enabledValue", NS) is not None:
        enabled = policy.find("p:enabledValue/p:decimal", NS)
        disabled = policy.find("p:disabledValue/p:decimal", NS)
        assert enabled is not None and enabled.get("value") == "1", policy.get("name")
        assert disabled is not None and disabled.get("value") == "0", policy.get("name")
        assert policy.find("p:elements", NS) is None and policy.get("presentation") is None
        return [(key, policy.get("valueName"), "REG_DWORD 1 or 0", policy)]
    found = []
    for element in policy.find("p:elements", NS):
        tag = element.tag.split("}")[1]
        if tag == "text":
            found.append((key, element.get("valueName"), "REG_SZ", element))
        elif tag == "enum":
            strings = [i.find("p:value/p:string", NS) for i in element.findall("p:item", NS)]
            assert all(s is not None for s in strings), "an enum item without a string value"
            found.append((key, element.get("valueName"), "REG_SZ", element))
        elif tag == "decimal":
            reg = "REG_SZ" if element.get("storeAsText") == "true" else "REG_DWORD"
            found.append((key, element.get("valueName"), reg, element))
        elif tag == "list":
            assert element.get("valuePrefix") == "", "a list whose values are not named 1, 2, ..."
            found.append((element.get("key"), None, "list of REG_SZ", element))
        else:
            raise AssertionError("unexpected element " + tag)
    return found


def policies(out_dir):
    return parse(os.path.join(out_dir, "navbridge.admx")).findall("p:policies/p:policy", NS)


def schema_key(policy, browser_keys):
    """(browser, schema key name) that a policy sets."""
    key = policy.get("key")
    browser = next(b for b, k in browser_keys.items() if k == key)
    values = registry_values(policy)
    assert len(values) == 1, policy.get("name")
    reg_key, name, _, _ = values[0]
    return browser, name if name is not None else reg_key.rsplit("\\", 1)[1]


BROWSER_KEYS = {
    "Chrome": "Software\\Policies\\Google\\Chrome\\3rdparty\\extensions\\%s\\policy" % CHROME_ID,
    "Edge": "Software\\Policies\\Microsoft\\Edge\\3rdparty\\extensions\\%s\\policy" % CHROME_ID,
    "Firefox": "Software\\Policies\\Mozilla\\Firefox\\3rdparty\\Extensions\\%s" % FIREFOX_ID,
}


def test_every_string_and_presentation_the_admx_names_is_in_every_adml(out_dir):
    admx_text = open(os.path.join(out_dir, "navbridge.admx"), encoding="utf-8").read()
    strings = set(re.findall(r"\$\(string\.([^)]+)\)", admx_text))
    presentations = set(re.findall(r"\$\(presentation\.([^)]+)\)", admx_text))
    admls = [os.path.join(out_dir, d, "navbridge.adml") for d in sorted(os.listdir(out_dir))
             if os.path.isfile(os.path.join(out_dir, d, "navbridge.adml"))]
    assert admls, "no ADML"
    admx_root = parse(os.path.join(out_dir, "navbridge.admx"))
    element_ids = {e.get("id") for p in admx_root.iter("{%s}elements" % NS["p"]) for e in p}
    for adml in admls:
        root = parse(adml)
        ids = {s.get("id") for s in root.findall("p:resources/p:stringTable/p:string", NS)}
        assert strings <= ids, (adml, strings - ids)
        shown = {p.get("id"): p for p in root.findall("p:resources/p:presentationTable/p:presentation", NS)}
        assert presentations <= set(shown), (adml, presentations - set(shown))
        # Each presentation's control refers to an element of the ADMX.
        for p in shown.values():
            assert all(c.get("refId") in element_ids for c in p), p.get("id")
    categories = admx_root.findall("p:categories/p:category", NS)
    parents = {c.get("name"): c.find("p:parentCategory", NS) for c in categories}
    assert parents["navbridge"] is None
    assert all(p is not None and p.get("ref") == "navbridge"
               for name, p in parents.items() if name != "navbridge")
    defined = {d.get("name") for d in admx_root.findall("p:supportedOn/p:definitions/p:definition", NS)}
    for policy in admx_root.findall("p:policies/p:policy", NS):
        assert policy.find("p:supportedOn", NS).get("ref") in defined
        assert policy.find("p:parentCategory", NS).get("ref") in parents


LANGUAGES = ["de-DE", "en-US", "fr-FR", "ja-JP", "ko-KR", "zh-CN"]


def adml_strings(out_dir, language):
    root = parse(os.path.join(out_dir, language, "navbridge.adml"))
    strings = {s.get("id"): s.text for s in root.findall("p:resources/p:stringTable/p:string", NS)}
    labels = {p.get("id"): "".join(p.itertext())
              for p in root.findall("p:resources/p:presentationTable/p:presentation", NS)}
    return strings, labels


def test_every_language_has_a_whole_translated_adml(out_dir, schema):
    assert sorted(d for d in os.listdir(out_dir) if os.path.isdir(os.path.join(out_dir, d))) == LANGUAGES
    english, english_labels = adml_strings(out_dir, "en-US")
    for language in LANGUAGES:
        strings, labels = adml_strings(out_dir, language)
        assert sorted(strings) == sorted(english), language
        assert sorted(labels) == sorted(english_labels), language
        for name in schema:
            # The key's name stays as the extension reads it, in every language.
            assert name in strings[name + "_Explain"], (language, name)
            if schema[name]["type"] == "boolean":
                assert name not in labels, (language, name, "a boolean has no presentation")
            else:
                assert labels[name] == strings[name], (language, name)
            if language != "en-US":
                for string_id in (name, name + "_Explain"):
                    assert strings[string_id] != english[string_id], (language, string_id, "not translated")
        for short in BROWSER_KEYS:
            assert "navbridge" in strings["navbridge_" + short], (language, short)
            if language != "en-US":
                assert strings["SUPPORTED_" + short] != english["SUPPORTED_" + short], (language, short)


# The wording rules the extension's messages follow (tests/extension/wording.json
# and messages.test.mjs): French typography, no blank at a string's edges, one
# spelling per glossary term.
with open(os.path.join(ROOT, "tests/extension/wording.json"), encoding="utf-8") as f:
    WORDING = json.load(f)
MESSAGES_LANGUAGE = {"ja-JP": "ja", "ko-KR": "ko", "zh-CN": "zh_CN", "de-DE": "de", "fr-FR": "fr"}
FRENCH_RULES = [
    ("an ordinary blank before : ; ? ! or \u00bb", re.compile(r" (?:[:;?!](?=[\s)\u00bb]|$)|\u00bb)")),
    ("no non-breaking space before : ; ? or !", re.compile(r"[^\s][:;?!](?=[\s)\u00bb]|$)")),
    ("\u00ab without a non-breaking space after it", re.compile("\u00ab(?![\u00a0\u202f])")),
    ("\u00bb without a non-breaking space before it", re.compile("[^\u00a0\u202f]\u00bb")),
    ("an ordinary blank between a number and its unit",
     re.compile(r"(?<![\w.-])(\d+|\$(COUNT|LENGTH|SECONDS|MINIMUM)\$) (?=[^\W\d_])")),
]


def french_typography_problems(text):
    return [what for what, rule in FRENCH_RULES if rule.search(text)]


def wording_problems(language, texts):
    """Problems with `texts` ({id: text}) in ADML `language`, one line each."""
    problems = []
    forbidden = [(re.compile(p), use) for p, use in WORDING["forbidden"].get(MESSAGES_LANGUAGE.get(language), [])]
    for string_id, text in texts.items():
        if text != text.strip():
            problems.append("%s %s begins or ends with a blank" % (language, string_id))
        if language == "fr-FR":
            problems += ["%s %s: %s" % (language, string_id, what) for what in french_typography_problems(text)]
        for pattern, use in forbidden:
            if pattern.search(text):
                problems.append("%s %s says %s: the glossary says %s"
                                % (language, string_id, pattern.search(text).group(0), use))
    return problems


def test_french_typography_rules_tell_right_from_wrong():
    for text, right in WORDING["frenchCases"]:
        assert (french_typography_problems(text) == []) == right, (text, french_typography_problems(text))


def test_every_adml_keeps_the_typography_and_glossary_of_the_messages(out_dir):
    problems = []
    for language in LANGUAGES:
        strings, labels = adml_strings(out_dir, language)
        texts = {i: t for i, t in strings.items()}
        texts.update({"presentation " + i: t for i, t in labels.items()})
        # An explanation is two paragraphs, each checked for its own edges.
        for i, t in strings.items():
            if i.endswith("_Explain"):
                texts.update({"%s paragraph %d" % (i, n): p for n, p in enumerate(t.split("\n\n"))})
                del texts[i]
        problems += wording_problems(language, texts)
    assert problems == []
    # The check itself sees a French colon after an ordinary blank, an edge
    # blank and a glossary variant.
    assert wording_problems("fr-FR", {"a": "Default : x", "b": " x"}) == [
        "fr-FR a: an ordinary blank before : ; ? ! or \u00bb", "fr-FR b begins or ends with a blank"]
    assert wording_problems("zh-CN", {"c": "企业模式网站列表"}) == ["zh-CN c says 网站列表: the glossary says 站点列表"]


def test_every_schema_key_has_one_policy_per_browser_of_the_right_type(out_dir, schema):
    seen = {}
    for policy in policies(out_dir):
        browser, name = schema_key(policy, BROWSER_KEYS)
        assert name in schema, "%s writes %s, which the schema lacks" % (policy.get("name"), name)
        seen.setdefault((browser, name), []).append(policy)
        (_, _, reg_type, element) = registry_values(policy)[0]
        assert reg_type == REG_TYPE[schema[name]["type"]], (browser, name, reg_type)
        if "enum" in schema[name]:
            items = [i.find("p:value/p:string", NS).text for i in element.findall("p:item", NS)]
            assert items == schema[name]["enum"], (browser, name)
        if "minimum" in schema[name]:
            assert element.get("minValue") == str(schema[name]["minimum"]), (browser, name)
    assert sorted(seen) == sorted((b, k) for b in BROWSER_KEYS for k in schema)
    assert all(len(p) == 1 for p in seen.values())


def test_examples_fit_the_schema_and_output_is_reproducible(out_dir, schema):
    with open(os.path.join(out_dir, "policies.json"), encoding="utf-8") as f:
        policies_json = json.load(f)["policies"]
    assert policies_json["ExtensionSettings"][FIREFOX_ID]["installation_mode"] == "force_installed"
    values = policies_json["3rdparty"]["Extensions"][FIREFOX_ID]
    assert sorted(values) == sorted(schema)
    parse(os.path.join(out_dir, "sitelist.xml"))
    with tempfile.TemporaryDirectory() as again:
        policy_templates.build(again, CHROME_ID, FIREFOX_ID)
        for name in ["navbridge.admx", "policies.json", "sitelist.xml"] + [
                language + "/navbridge.adml" for language in LANGUAGES]:
            with open(os.path.join(out_dir, name), "rb") as a, open(os.path.join(again, name), "rb") as b:
                assert a.read() == b.read(), name


# --- Under Wine: the ADMX's values as Group Policy writes them, read back by doctor.

def wine(*args):
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run([WINE64, *args], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                           timeout=120)
        out.seek(0)
        err.seek(0)
        return r.returncode, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")


def reg(*args):
    status, out, err = wine("reg", *args)
    assert status == 0, (args, out, err)


def apply_policy(policy, value):
    """Writes an enabled policy's registry values under HKCU, as Group Policy
    writes them for this ADMX element and value."""
    for key, name, reg_type, element in registry_values(policy):
        if reg_type == "list of REG_SZ":
            for i, item in enumerate(value, 1):
                reg("add", "HKCU\\" + key, "/v", str(i), "/t", "REG_SZ", "/d", item, "/f")
        elif reg_type == "REG_DWORD":
            reg("add", "HKCU\\" + key, "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f")
        elif reg_type == "REG_DWORD 1 or 0":
            reg("add", "HKCU\\" + key, "/v", name, "/t", "REG_DWORD", "/d", "1" if value else "0",
                "/f")
        else:
            reg("add", "HKCU\\" + key, "/v", name, "/t", "REG_SZ", "/d", value, "/f")


needs_wine = pytest.mark.skipif(
    not os.environ.get("NAVBRIDGE_SETUP_EXE") or not os.environ.get("WINEPREFIX"),
    reason="NAVBRIDGE_SETUP_EXE and WINEPREFIX are not set: no Wine run")


@pytest.fixture(scope="module")
def installed():
    drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    folder = os.path.join(drive_c, "nbtemplates")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(os.environ["NAVBRIDGE_SETUP_EXE"], os.path.join(folder, "navbridge-setup.exe"))
    shutil.copy(os.environ["NAVBRIDGE_HOST_EXE"], os.path.join(folder, "navbridge.exe"))
    setup = "C:\\nbtemplates\\navbridge-setup.exe"
    status, out, err = wine(setup, "install", "--chromium-extension", CHROME_ID,
                            "--firefox-extension", FIREFOX_ID)
    assert status == 0, out + err
    yield setup
    for key in BROWSER_KEYS.values():
        wine("reg", "delete", "HKCU\\" + key, "/f")
    wine(setup, "uninstall")
    shutil.rmtree(folder)


def doctor(setup):
    # A generous timeout: what is checked is the policy, not how fast a busy
    # machine starts the host.
    status, out, err = wine(setup, "doctor", "--timeout", "30")
    print(out + err)
    return status, out


@needs_wine
def test_doctor_reads_every_admx_value_back_and_fails_each_wrong_one(out_dir, installed):
    with open(os.path.join(out_dir, "policies.json"), encoding="utf-8") as f:
        example = json.load(f)["policies"]["3rdparty"]["Extensions"][FIREFOX_ID]
    for policy in policies(out_dir):
        _, name = schema_key(policy, BROWSER_KEYS)
        apply_policy(policy, example[name])
    status, out = doctor(installed)
    keys = ", ".join(example)
    for browser, key in (("Google Chrome", BROWSER_KEYS["Chrome"]),
                         ("Microsoft Edge", BROWSER_KEYS["Edge"]),
                         ("Firefox", BROWSER_KEYS["Firefox"])):
        got = [l for l in out.splitlines() if l.startswith("ok   %s: the extension " % browser)
               and " gets its policy at HKEY_CURRENT_USER\\%s: " % key in l]
        assert len(got) == 1, (browser, out)
        assert sorted(got[0].split(": ", 2)[2].removesuffix(" fit the extension's schema")
                      .split(", ")) == sorted(example), got[0]
    assert "the extension's policy" not in out, out
    assert status == 0, out

    # Wrong values in Chrome's key: each one FAIL line naming it.
    chrome = "HKCU\\" + BROWSER_KEYS["Chrome"]
    reg("add", chrome, "/v", "siteListUrl", "/t", "REG_DWORD", "/d", "5", "/f")
    reg("delete", chrome + "\\switchRules", "/f")
    reg("add", chrome, "/v", "switchRules", "/t", "REG_SZ", "/d", "legacy.intranet.example", "/f")
    reg("add", chrome, "/v", "parsingMode", "/t", "REG_SZ", "/d", "Fast", "/f")
    reg("add", chrome, "/v", "siteListRefreshMinutes", "/t", "REG_DWORD", "/d", "0", "/f")
    reg("add", chrome, "/v", "returnToBrowser", "/t", "REG_DWORD", "/d", "2", "/f")
    reg("add", chrome, "/v", "returnBrowserPath", "/t", "REG_DWORD", "/d", "1", "/f")
    status, out = doctor(installed)
    fails = [l for l in out.splitlines() if l.startswith("FAIL ")]
    assert status == 1, out
    assert len(fails) == 6, out
    shown = "HKEY_CURRENT_USER\\" + BROWSER_KEYS["Chrome"]
    for name, what in (("siteListUrl", "is the REG_DWORD 5, not a string"),
                       ("switchRules", "is the REG_SZ \"legacy.intranet.example\", text that is not a JSON list"),
                       ("parsingMode", "is the REG_SZ \"Fast\", not one of \"Default\", \"IESiteListMode\""),
                       ("siteListRefreshMinutes", "is the REG_DWORD 0, below the least value, 1"),
                       ("returnToBrowser", "is the REG_DWORD 2, not a boolean"),
                       ("returnBrowserPath", "is the REG_DWORD 1, not a string")):
        line = "FAIL Google Chrome: the extension's policy %s at %s %s: Google Chrome ignores this value; fix: " % (
            name, shown, what)
        assert sum(l.startswith(line) for l in fails) == 1, (line, out)

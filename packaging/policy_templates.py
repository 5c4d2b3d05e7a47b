#!/usr/bin/env python3
"""Group Policy templates and examples for the extension's own policy.

  policy_templates.py OUT_DIR --chromium-id ID --firefox-id ID

writes, from extension/managed_schema.json:
  OUT_DIR/navbridge.admx        one policy per schema key for Google Chrome,
                                Microsoft Edge and Firefox, below a "navbridge"
                                category, with the registry key each browser
                                reads the extension's policy from
  OUT_DIR/en-US/navbridge.adml  their names, explanations and presentations
  OUT_DIR/policies.json         an example Firefox policies.json: the add-on
                                force-installed, and its "3rdparty" policy
  OUT_DIR/sitelist.xml          an example Enterprise Mode site list (v.2)

Registry conventions (as Chrome's "Configuring Apps and Extensions by Policy"
and "Complex policies on Windows" describe them, and Firefox reads its
3rdparty section alike): strings are REG_SZ, integers REG_DWORD, lists a
subkey with one REG_SZ value per entry named 1, 2, ... The output depends
only on the inputs: same IDs and sources, same bytes.
"""

import argparse
import json
import os
import sys
from xml.sax.saxutils import escape, quoteattr

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SCHEMA = os.path.join(ROOT, "extension", "managed_schema.json")
VERSION = os.path.join(ROOT, "VERSION")

NAMESPACE = "navbridge.Policies.Extension"

# Each browser: its category and supportedOn names, what it is called, and
# the key below HKLM or HKCU it reads the extension's policy from.
BROWSERS = [
    ("Chrome", "Google Chrome",
     "Software\\Policies\\Google\\Chrome\\3rdparty\\extensions\\{chromium}\\policy"),
    ("Edge", "Microsoft Edge",
     "Software\\Policies\\Microsoft\\Edge\\3rdparty\\extensions\\{chromium}\\policy"),
    ("Firefox", "Firefox",
     "Software\\Policies\\Mozilla\\Firefox\\3rdparty\\Extensions\\{firefox}"),
]

# Values for the examples; a key not named here gets one from its type.
EXAMPLES = {
    "siteListUrl": "https://intranet.example/sites.xml",
    "switchRules": ["legacy.intranet.example"],
    "greyListRules": ["login.intranet.example"],
}

SITE_LIST = """<?xml version="1.0" encoding="UTF-8"?>
<site-list version="1">
  <created-by><tool>navbridge policy_templates.py</tool><version>1</version></created-by>
  <site url="legacy.intranet.example"><compat-mode>IE8Enterprise</compat-mode><open-in>IE11</open-in></site>
  <site url="legacy.intranet.example/modern"><open-in>MSEdge</open-in></site>
  <site url="hr.intranet.example:8080/payroll"><open-in>IE11</open-in></site>
</site-list>
"""


def load_schema(path=SCHEMA):
    with open(path, encoding="utf-8") as f:
        schema = json.load(f)
    if schema.get("type") != "object":
        sys.exit("policy_templates: the schema's top level must be an object")
    return schema["properties"]


def kind(prop):
    """'enum', 'list', 'integer' or 'string': the element a key gets."""
    if "enum" in prop:
        return "enum"
    if prop["type"] == "array":
        if prop.get("items", {}).get("type") != "string":
            sys.exit("policy_templates: only lists of strings have a list box")
        return "list"
    if prop["type"] in ("integer", "string"):
        return prop["type"]
    sys.exit("policy_templates: no element for type %r" % prop["type"])


def example_value(name, prop):
    if name in EXAMPLES:
        return EXAMPLES[name]
    k = kind(prop)
    if k == "enum":
        return prop["enum"][-1]
    if k == "integer":
        return max(prop.get("minimum", 0), 30)
    if k == "list":
        return []
    return ""


def admx(props):
    out = ['<?xml version="1.0" encoding="utf-8"?>',
           '<policyDefinitions xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
           'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" revision="1.0" '
           'schemaVersion="1.0" '
           'xmlns="http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions">',
           '  <policyNamespaces>',
           '    <target prefix="navbridge" namespace="%s" />' % NAMESPACE,
           '  </policyNamespaces>',
           '  <resources minRequiredRevision="1.0" />',
           '  <supportedOn>',
           '    <definitions>']
    for short, _, _ in BROWSERS:
        out.append('      <definition name="SUPPORTED_%s" displayName="$(string.SUPPORTED_%s)" />'
                   % (short, short))
    out += ['    </definitions>', '  </supportedOn>', '  <categories>',
            '    <category name="navbridge" displayName="$(string.navbridge)" />']
    for short, _, _ in BROWSERS:
        out += ['    <category name="navbridge_%s" displayName="$(string.navbridge_%s)">' % (short, short),
                '      <parentCategory ref="navbridge" />', '    </category>']
    out += ['  </categories>', '  <policies>']
    return out


def build(out_dir, chromium_id, firefox_id, schema_path=SCHEMA):
    props = load_schema(schema_path)
    with open(VERSION, encoding="utf-8") as f:
        version = f.readline().strip()
    x = admx(props)
    strings = [("navbridge", "navbridge")]
    for short, full, _ in BROWSERS:
        strings.append(("navbridge_%s" % short, "navbridge in %s" % full))
        strings.append(("SUPPORTED_%s" % short,
                        "%s with the navbridge extension installed by policy" % full))
    presentations = []
    for name, prop in props.items():
        title = prop.get("title", name)
        explain = prop.get("description", "")
        strings.append((name, title))
        strings.append((name + "_Explain", "%s\n\nExtension policy key: %s (%s)." % (
            explain, name, {"enum": "string", "list": "list of strings"}.get(kind(prop), kind(prop)))))
        k = kind(prop)
        if k == "enum":
            for value in prop["enum"]:
                strings.append(("%s_%s" % (name, value), value))
            presentations.append('      <presentation id="%s"><dropdownList refId="%s" noSort="true">'
                                 '%s</dropdownList></presentation>' % (name, name, escape(title)))
        elif k == "list":
            presentations.append('      <presentation id="%s"><listBox refId="%s">%s</listBox>'
                                 '</presentation>' % (name, name, escape(title)))
        elif k == "integer":
            presentations.append('      <presentation id="%s"><decimalTextBox refId="%s" '
                                 'defaultValue="%d">%s</decimalTextBox></presentation>'
                                 % (name, name, example_value(name, prop), escape(title)))
        else:
            presentations.append('      <presentation id="%s"><textBox refId="%s"><label>%s</label>'
                                 '</textBox></presentation>' % (name, name, escape(title)))
    for short, _, key_template in BROWSERS:
        key = key_template.format(chromium=chromium_id, firefox=firefox_id)
        for name, prop in props.items():
            k = kind(prop)
            x += ['    <policy name="%s_%s" class="Both" displayName="$(string.%s)" '
                  'explainText="$(string.%s_Explain)" presentation="$(presentation.%s)" key=%s>'
                  % (short, name, name, name, name, quoteattr(key)),
                  '      <parentCategory ref="navbridge_%s" />' % short,
                  '      <supportedOn ref="SUPPORTED_%s" />' % short,
                  '      <elements>']
            if k == "enum":
                x.append('        <enum id="%s" valueName="%s">' % (name, name))
                for value in prop["enum"]:
                    x += ['          <item displayName="$(string.%s_%s)">' % (name, value),
                          '            <value><string>%s</string></value>' % escape(value),
                          '          </item>']
                x.append('        </enum>')
            elif k == "list":
                x.append('        <list id="%s" key=%s valuePrefix="" />'
                         % (name, quoteattr(key + "\\" + name)))
            elif k == "integer":
                bounds = ' minValue="%d"' % prop.get("minimum", 0)
                bounds += ' maxValue="%d"' % prop.get("maximum", 2147483647)
                x.append('        <decimal id="%s" valueName="%s"%s />' % (name, name, bounds))
            else:
                x.append('        <text id="%s" valueName="%s" maxLength="2048" />' % (name, name))
            x += ['      </elements>', '    </policy>']
    x += ['  </policies>', '</policyDefinitions>', '']

    adml = ['<?xml version="1.0" encoding="utf-8"?>',
            '<policyDefinitionResources xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" revision="1.0" '
            'schemaVersion="1.0" '
            'xmlns="http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions">',
            '  <displayName>navbridge</displayName>',
            '  <description>The policy of the navbridge extension (%s)</description>' % escape(version),
            '  <resources>', '    <stringTable>']
    adml += ['      <string id="%s">%s</string>' % (i, escape(t)) for i, t in strings]
    adml += ['    </stringTable>', '    <presentationTable>'] + presentations
    adml += ['    </presentationTable>', '  </resources>', '</policyDefinitionResources>', '']

    policy = {name: example_value(name, prop) for name, prop in props.items()}
    policies = {"policies": {
        "ExtensionSettings": {firefox_id: {
            "installation_mode": "force_installed",
            "install_url": "https://intranet.example/navbridge/navbridge-%s.xpi" % version}},
        "3rdparty": {"Extensions": {firefox_id: policy}}}}

    os.makedirs(os.path.join(out_dir, "en-US"), exist_ok=True)
    files = {"navbridge.admx": "\n".join(x),
             os.path.join("en-US", "navbridge.adml"): "\n".join(adml),
             "policies.json": json.dumps(policies, indent=2, ensure_ascii=False) + "\n",
             "sitelist.xml": SITE_LIST}
    for relative, text in files.items():
        with open(os.path.join(out_dir, relative), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    return sorted(files)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--chromium-id", required=True)
    parser.add_argument("--firefox-id", required=True)
    args = parser.parse_args()
    if not (len(args.chromium_id) == 32 and set(args.chromium_id) <= set("abcdefghijklmnop")):
        sys.exit("policy_templates: --chromium-id needs 32 letters a-p")
    if not args.firefox_id or any(c in args.firefox_id for c in "\\<>&\"'"):
        sys.exit("policy_templates: --firefox-id is not an add-on ID")
    for name in build(args.out_dir, args.chromium_id, args.firefox_id):
        print(os.path.join(args.out_dir, name))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Group Policy templates and examples for the extension's own policy.

  policy_templates.py OUT_DIR --chromium-id ID --firefox-id ID

writes, from extension/managed_schema.json:
  OUT_DIR/navbridge.admx        one policy per schema key for Google Chrome,
                                Microsoft Edge and Firefox, below a "navbridge"
                                category, with the registry key each browser
                                reads the extension's policy from
  OUT_DIR/en-US/navbridge.adml  their names, explanations and presentations, and
  OUT_DIR/<language>/navbridge.adml  the same in ja-JP, ko-KR, zh-CN, de-DE and fr-FR
  OUT_DIR/policies.json         an example Firefox policies.json: the add-on
                                force-installed, and its "3rdparty" policy
  OUT_DIR/sitelist.xml          an example Enterprise Mode site list (v.2)

Registry conventions (as Chrome's "Configuring Apps and Extensions by Policy"
and "Complex policies on Windows" describe them, and Firefox reads its
3rdparty section alike): strings are REG_SZ, integers REG_DWORD, booleans a
REG_DWORD 1 or 0 (the policy enabled or disabled), lists a subkey with one
REG_SZ value per entry named 1, 2, ... The output depends only on the
inputs: same IDs and sources, same bytes.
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
    "returnBrowserPath": "C:\\Program Files\\Mozilla Firefox\\firefox.exe",
    "returnBrowserParameters": ["-new-tab", "${url}"],
    "firstSiteListWaitSeconds": 4,
}

# The ADML's texts by language: the frame around the policies (browser's
# name filled in; Chromium and Firefox call an extension differently in some
# languages) and each schema key's title and explanation. English comes from
# the schema itself.
FRAME = {
    "en-US": {"category": "navbridge in {browser}",
              "supported": "{browser} with the navbridge extension installed by policy",
              "key": "Extension policy key: {name} ({type}).",
              "types": {"string": "string", "list": "list of strings", "integer": "integer"},
              "description": "The policy of the navbridge extension ({version})"},
    "ja-JP": {"category": "{browser} の navbridge",
              "supported": "navbridge 拡張機能がポリシーでインストールされた {browser}",
              "key": "拡張機能のポリシー キー: {name} ({type})。",
              "types": {"string": "文字列", "list": "文字列のリスト", "integer": "整数"},
              "description": "navbridge 拡張機能のポリシー ({version})"},
    "ko-KR": {"category": "{browser}의 navbridge",
              "supported": {"Firefox": "navbridge 확장 기능이 정책으로 설치된 {browser}",
                            "Edge": "navbridge 확장이 정책으로 설치된 {browser}",
                            None: "navbridge 확장 프로그램이 정책으로 설치된 {browser}"},
              "key": "확장 프로그램 정책 키: {name}({type}).",
              "types": {"string": "문자열", "list": "문자열 목록", "integer": "정수"},
              "description": "navbridge 확장 프로그램 정책({version})"},
    "zh-CN": {"category": "{browser} 中的 navbridge",
              "supported": {"Firefox": "已通过策略安装 navbridge 扩展的 {browser}",
                            "Edge": "已通过策略安装 navbridge 扩展的 {browser}",
                            None: "已通过策略安装 navbridge 扩展程序的 {browser}"},
              "key": "扩展的策略键：{name}（{type}）。",
              "types": {"string": "字符串", "list": "字符串列表", "integer": "整数"},
              "description": "navbridge 扩展的策略（{version}）"},
    "de-DE": {"category": "navbridge in {browser}",
              "supported": "{browser} mit der per Richtlinie installierten navbridge-Erweiterung",
              "key": "Richtlinienschlüssel der Erweiterung: {name} ({type}).",
              "types": {"string": "Zeichenfolge", "list": "Liste von Zeichenfolgen", "integer": "Ganzzahl"},
              "description": "Die Richtlinie der navbridge-Erweiterung ({version})"},
    "fr-FR": {"category": "navbridge dans {browser}",
              "supported": "{browser} avec l’extension navbridge installée par stratégie",
              "key": "Clé de stratégie de l’extension : {name} ({type}).",
              "types": {"string": "chaîne", "list": "liste de chaînes", "integer": "entier"},
              "description": "La stratégie de l’extension navbridge ({version})"},
}

POLICY_TEXTS = {
    "ja-JP": {
        "siteListUrl": ("エンタープライズ モード サイト一覧の URL",
                        "Internet Explorer で開くサイトを列挙したエンタープライズ モード サイト一覧 XML (スキーマ v.1 の <rules> または v.2 の <site-list>) の http または https URL。"),
        "switchRules": ("Internet Explorer で開くサイト",
                        "「従来のブラウザのサポート」の構文によるルール: ホスト (example.com)、URL のプレフィックス (example.com/app、https://example.com/app)、すべてのサイトを表す *。先頭に ! を付けると、一致する URL をこのブラウザーに残します。一致するルールのうち最も長いものが優先されます (! も長さに含めます。同じ長さのルールでは先に記載したものが優先されます)。"),
        "greyListRules": ("切り替えないサイト",
                          "このブラウザーに残す URL (サインイン ページ、共有リソース) を同じ構文で指定するルール: URL に一致するここでの最長のルールが、一致する最長のサイト一覧のルールより長い場合、その URL は残ります (ここでのルールはどれもサイト一覧のルール * に優先します)。! で始まるルールはここでは無視されます。"),
        "parsingMode": ("ルールの解析モード",
                        "Default: / を含まないルールはそれを含むすべてのホスト (ポートを含む) に一致し、パスでは大文字と小文字が区別されます。IESiteListMode: / を含まないルールはそのホストとサブドメインに一致し、パスでは大文字と小文字が区別されません。"),
        "siteListRefreshMinutes": ("サイト一覧の更新間隔 (分)",
                                   "サイト一覧 XML を再ダウンロードする間隔。設定しない場合は 30 です。"),
        "tabLeftBehind": ("切り替え元のタブ",
                          "CloseIfOpenedForSwitch (既定): 切り替えたナビゲーションのためだけに開かれたタブは閉じ、それ以外のタブは元のページに残り、ウィンドウの最後のタブには「Internet Explorer で開きました」ページが表示されます。Keep: タブは常に残ります。Close: タブは常に閉じます。"),
    },
    "ko-KR": {
        "siteListUrl": ("엔터프라이즈 모드 사이트 목록 URL",
                        "Internet Explorer에서 열리는 사이트가 담긴 엔터프라이즈 모드 사이트 목록 XML(스키마 v.1 <rules> 또는 v.2 <site-list>)의 http 또는 https URL입니다."),
        "switchRules": ("Internet Explorer에서 열리는 사이트",
                        "기존 브라우저 지원 구문의 규칙: 호스트(example.com), URL 접두사(example.com/app, https://example.com/app), 모든 사이트를 뜻하는 *. 앞에 !를 붙이면 일치하는 URL이 이 브라우저에 남습니다. 일치하는 규칙 중 가장 긴 규칙이 적용됩니다(!도 길이에 포함되며, 길이가 같으면 먼저 나열된 규칙이 적용됨)."),
        "greyListRules": ("전환하지 않는 사이트",
                          "이 브라우저에 남는 URL(로그인 페이지, 공유 리소스)에 대한 같은 구문의 규칙: 여기서 URL과 일치하는 가장 긴 규칙이 일치하는 가장 긴 사이트 목록 규칙보다 길면 URL이 남습니다(여기의 모든 규칙은 사이트 목록 규칙 *보다 우선함). !로 시작하는 규칙은 여기서 무시됩니다."),
        "parsingMode": ("규칙 구문 분석 모드",
                        "Default: /가 없는 규칙은 그 문자열을 포함하는 모든 호스트(포트 포함)와 일치하며 경로는 대소문자를 구분합니다. IESiteListMode: /가 없는 규칙은 해당 호스트와 하위 도메인과 일치하며 경로는 대소문자를 구분하지 않습니다."),
        "siteListRefreshMinutes": ("사이트 목록 새로 고침 간격(분)",
                                   "사이트 목록 XML을 다시 다운로드하는 간격입니다. 설정하지 않으면 30입니다."),
        "tabLeftBehind": ("전환 후 남은 탭",
                          "CloseIfOpenedForSwitch(기본값): 전환된 탐색만을 위해 열린 탭은 닫히고, 다른 탭은 원래 있던 곳에 남으며, 창의 마지막 탭에는 \"Internet Explorer에서 열었습니다\" 페이지가 표시됩니다. Keep: 탭이 항상 남습니다. Close: 탭이 항상 닫힙니다."),
    },
    "zh-CN": {
        "siteListUrl": ("企业模式站点列表网址",
                        "企业模式站点列表 XML（架构 v.1 的 <rules> 或 v.2 的 <site-list>）的 http 或 https 网址，其中的网站在 Internet Explorer 中打开。"),
        "switchRules": ("在 Internet Explorer 中打开的网站",
                        "采用旧版浏览器支持语法的规则：主机（example.com）、网址前缀（example.com/app、https://example.com/app），* 表示所有网站；以 ! 开头则将匹配的网址保留在此浏览器中。匹配的最长规则生效（! 计入长度；长度相同时，先列出的规则生效）。"),
        "greyListRules": ("从不切换的网站",
                          "采用相同语法、用于保留在此浏览器中的网址（登录页面、共享资源）的规则：如果此处与网址匹配的最长规则比匹配的最长站点列表规则更长，该网址就保留（此处的任何规则都优先于站点列表规则 *）。以 ! 开头的规则在此处会被忽略。"),
        "parsingMode": ("规则解析模式",
                        "Default：不含 / 的规则匹配包含它的任何主机（含端口），路径区分大小写。IESiteListMode：不含 / 的规则匹配该主机及其子域名，路径不区分大小写。"),
        "siteListRefreshMinutes": ("站点列表刷新间隔（分钟）",
                                   "重新下载站点列表 XML 的频率；未设置时为 30。"),
        "tabLeftBehind": ("切换后留下的标签页",
                          "CloseIfOpenedForSwitch（默认）：仅为切换的导航而打开的标签页会关闭，其他标签页留在原处，窗口的最后一个标签页显示“已在 Internet Explorer 中打开”页面。Keep：标签页始终保留。Close：标签页始终关闭。"),
    },
    "de-DE": {
        "siteListUrl": ("URL der Enterprise-Modus-Websiteliste",
                        "http- oder https-URL einer Enterprise-Modus-Websiteliste (XML, Schema v.1 <rules> oder v.2 <site-list>), deren Websites in Internet Explorer geöffnet werden."),
        "switchRules": ("Websites, die in Internet Explorer geöffnet werden",
                        "Regeln in der Syntax der Unterstützung für ältere Browser: ein Host (example.com), ein URL-Präfix (example.com/app, https://example.com/app), * für jede Website; ein vorangestelltes ! behält passende URLs in diesem Browser. Die längste passende Regel gilt (das ! zählt mit; bei gleich langen Regeln die zuerst aufgeführte)."),
        "greyListRules": ("Websites, die nie einen Browserwechsel auslösen",
                          "Regeln in derselben Syntax für URLs, die in diesem Browser bleiben (Anmeldeseiten, gemeinsam genutzte Ressourcen): Eine URL bleibt, wenn ihre längste passende Regel hier länger ist als ihre längste passende Websitelisten-Regel (jede Regel hier schlägt die Websitelisten-Regel *). Regeln, die mit ! beginnen, werden hier ignoriert."),
        "parsingMode": ("Modus für die Regelauswertung",
                        "Default: Eine Regel ohne / passt auf jeden Host (mit Port), der sie enthält; bei Pfaden wird die Groß-/Kleinschreibung beachtet. IESiteListMode: Eine Regel ohne / passt auf den Host und seine Subdomains; bei Pfaden wird die Groß-/Kleinschreibung nicht beachtet."),
        "siteListRefreshMinutes": ("Aktualisierungsintervall der Websiteliste (Minuten)",
                                   "Wie oft die Websiteliste (XML) erneut heruntergeladen wird; 30, wenn nicht festgelegt."),
        "tabLeftBehind": ("Der Tab nach dem Browserwechsel",
                          "CloseIfOpenedForSwitch (Standard): Ein Tab, der nur für die Navigation geöffnet wurde, die den Browserwechsel ausgelöst hat, wird geschlossen; ein anderer bleibt, wo er war; der letzte Tab eines Fensters zeigt die Seite „In Internet Explorer geöffnet“. Keep: Der Tab bleibt immer. Close: Der Tab wird immer geschlossen."),
    },
    "fr-FR": {
        "siteListUrl": ("URL de la liste de sites du mode Entreprise",
                        "URL http ou https d’une liste de sites du mode Entreprise au format XML (schéma v.1 <rules> ou v.2 <site-list>) dont les sites s’ouvrent dans Internet Explorer."),
        "switchRules": ("Sites qui s’ouvrent dans Internet Explorer",
                        "Règles dans la syntaxe de la prise en charge des anciens navigateurs : un hôte (example.com), un préfixe d’URL (example.com/app, https://example.com/app), * pour tous les sites ; un « ! » en tête garde les URL correspondantes dans ce navigateur. La règle correspondante la plus longue l’emporte (le « ! » compte ; entre règles de même longueur, la première de la liste)."),
        "greyListRules": ("Sites qui ne basculent jamais",
                          "Règles dans la même syntaxe pour les URL qui restent dans ce navigateur (pages de connexion, ressources partagées) : une URL reste si sa règle correspondante la plus longue ici est plus longue que sa règle de liste de sites correspondante la plus longue (toute règle ici l’emporte sur la règle de liste de sites *). Les règles commençant par « ! » sont ignorées ici."),
        "parsingMode": ("Mode d’analyse des règles",
                        "Default : une règle sans / correspond à tout hôte (avec son port) qui la contient, les chemins sont sensibles à la casse. IESiteListMode : une règle sans / correspond à l’hôte et à ses sous-domaines, les chemins ne sont pas sensibles à la casse."),
        "siteListRefreshMinutes": ("Intervalle d’actualisation de la liste de sites (minutes)",
                                   "Fréquence à laquelle le XML de la liste de sites est de nouveau téléchargé ; toutes les 30 minutes si elle n’est pas définie."),
        "tabLeftBehind": ("Onglet d’origine après un basculement",
                          "CloseIfOpenedForSwitch (par défaut) : un onglet ouvert uniquement pour la navigation qui a basculé se ferme, un autre reste où il était, le dernier onglet d’une fenêtre affiche la page « Ouvert dans Internet Explorer ». Keep : l’onglet reste toujours. Close : l’onglet se ferme toujours."),
    },
}

# The session host's policies (the way back from Internet Explorer), kept
# apart from the older texts above: each language's title and explanation,
# and the name of the boolean type in the "Extension policy key" line.
BOOLEAN_TYPE = {"en-US": "boolean", "ja-JP": "ブール値", "ko-KR": "부울", "zh-CN": "布尔值",
                "de-DE": "boolescher Wert", "fr-FR": "booléen"}

RETURN_POLICY_TEXTS = {
    "ja-JP": {
        "returnToBrowser": ("リストにないサイトを Internet Explorer から戻す",
                            "セッション ホスト (org.navbridge.session) がインストールされている場合: navbridge が開いた Internet Explorer ウィンドウのトップレベルのナビゲーションが、ルールによって Internet Explorer に送られない http または https の URL に向かうと、そのナビゲーションは Internet Explorer で取り消され、このブラウザーで開かれます。グレー リストのサイトと中立のサイトは Internet Explorer に残ります。設定しない場合はオンです。"),
        "returnBrowserPath": ("このブラウザーが終了しているときに起動するブラウザー",
                              "このブラウザーが実行されていないときに、戻す URL のためにセッション ホストが起動するブラウザーのフル パス。設定しない場合は既定のブラウザーです。"),
        "returnBrowserParameters": ("起動するブラウザーのパラメーター",
                                    "そのブラウザーのコマンド ライン パラメーター (1 項目に 1 つ)。${url} は URL を表します。どのパラメーターにも ${url} がない場合、URL は最後に追加されます。"),
    },
    "ko-KR": {
        "returnToBrowser": ("목록에 없는 사이트를 Internet Explorer에서 되돌리기",
                            "세션 호스트(org.navbridge.session)가 설치된 경우: navbridge가 연 Internet Explorer 창의 최상위 탐색이 규칙에 따라 Internet Explorer로 보내지 않는 http 또는 https URL로 향하면, 그 탐색은 Internet Explorer에서 취소되고 이 브라우저에서 열립니다. 회색 목록의 사이트와 중립 사이트는 Internet Explorer에 남습니다. 설정하지 않으면 켜집니다."),
        "returnBrowserPath": ("이 브라우저가 종료되었을 때 시작할 브라우저",
                              "이 브라우저가 더 이상 실행 중이 아닐 때 세션 호스트가 되돌린 URL을 열기 위해 시작하는 브라우저의 전체 경로입니다. 설정하지 않으면 기본 브라우저입니다."),
        "returnBrowserParameters": ("시작할 브라우저의 매개 변수",
                                    "해당 브라우저의 명령줄 매개 변수로, 항목 하나에 하나씩 지정합니다. ${url}은 URL을 나타내며, 어떤 매개 변수에도 ${url}이 없으면 URL이 마지막에 추가됩니다."),
    },
    "zh-CN": {
        "returnToBrowser": ("将未列出的网站从 Internet Explorer 送回",
                            "安装了会话主机（org.navbridge.session）时：在 navbridge 打开的 Internet Explorer 窗口中，如果顶层导航前往规则不会发送到 Internet Explorer 的 http 或 https 网址，则在 Internet Explorer 中取消该导航，并在此浏览器中打开该网址。灰名单中的网站和中性网站留在 Internet Explorer 中。未设置时为开启。"),
        "returnBrowserPath": ("此浏览器已退出时启动的浏览器",
                              "此浏览器不再运行时，会话主机为送回的网址启动的浏览器的完整路径；未设置时使用默认浏览器。"),
        "returnBrowserParameters": ("要启动的浏览器的参数",
                                    "该浏览器的命令行参数，每项一个；${url} 代表网址，如果没有参数包含 ${url}，则将网址附加在末尾。"),
    },
    "de-DE": {
        "returnToBrowser": ("Nicht aufgeführte Websites aus Internet Explorer zurückgeben",
                            "Wenn der Sitzungshost (org.navbridge.session) installiert ist: Eine Navigation der obersten Ebene in einem Internet-Explorer-Fenster, das navbridge geöffnet hat, zu einer http- oder https-URL, die die Regeln nicht an Internet Explorer senden, wird dort abgebrochen und in diesem Browser geöffnet; Websites der Grauliste und neutrale Websites bleiben in Internet Explorer. Aktiviert, wenn nicht festgelegt."),
        "returnBrowserPath": ("Browser, der gestartet wird, wenn dieser Browser beendet ist",
                              "Vollständiger Pfad des Browsers, den der Sitzungshost für eine zurückgegebene URL startet, wenn dieser Browser nicht mehr läuft; der Standardbrowser, wenn nicht festgelegt."),
        "returnBrowserParameters": ("Parameter des zu startenden Browsers",
                                    "Befehlszeilenparameter dieses Browsers, einer pro Eintrag; ${url} steht für die URL, die angehängt wird, wenn kein Parameter ${url} enthält."),
    },
    "fr-FR": {
        "returnToBrowser": ("Renvoyer les sites non listés depuis Internet Explorer",
                            "Lorsque l’hôte de session (org.navbridge.session) est installé\u00a0: une navigation de premier niveau dans une fenêtre d’Internet Explorer ouverte par navbridge, vers une URL http ou https que les règles n’envoient pas à Internet Explorer, y est annulée et s’ouvre dans ce navigateur\u202f; les sites de la liste grise et les sites neutres restent dans Internet Explorer. Activé si non défini."),
        "returnBrowserPath": ("Navigateur à lancer quand ce navigateur est fermé",
                              "Chemin complet du navigateur que l’hôte de session lance pour une URL renvoyée quand ce navigateur ne s’exécute plus\u202f; le navigateur par défaut si non défini."),
        "returnBrowserParameters": ("Paramètres du navigateur à lancer",
                                    "Paramètres de ligne de commande de ce navigateur, un par entrée\u202f; ${url} représente l’URL, qui est ajoutée à la fin quand aucun paramètre ne contient ${url}."),
    },
}

# The wait for the first site list, as Edge's
# DelayNavigationsForInitialSiteListDownload.
FIRST_LIST_POLICY_TEXTS = {
    "ja-JP": {"firstSiteListWaitSeconds": ("最初のサイト一覧を待つ時間 (秒)",
                                          "サイト一覧 URL のサイト一覧がまだ保存されていない間、ナビゲーションは最初のダウンロードを最大でこの秒数だけ待ってから続行します。サイト一覧は届いた時点から適用されます。保存済みのサイト一覧はすぐに判定に使われ、以降のダウンロードでナビゲーションが待たされることはありません。0: 待ちません。設定しない場合は 4 です。")},
    "ko-KR": {"firstSiteListWaitSeconds": ("첫 사이트 목록 대기 시간(초)",
                                          "사이트 목록 URL의 목록이 아직 저장되지 않은 동안 탐색은 첫 다운로드를 최대 이 시간만큼 기다린 뒤 진행되며, 목록은 도착한 때부터 적용됩니다. 저장된 목록은 바로 결정에 쓰이고, 이후의 다운로드 때문에 탐색이 기다리는 일은 없습니다. 0: 기다리지 않습니다. 설정하지 않으면 4입니다.")},
    "zh-CN": {"firstSiteListWaitSeconds": ("等待首个站点列表的时间（秒）",
                                          "尚未保存来自站点列表网址的列表时，导航最多等待首次下载这么长时间，然后继续；列表从到达时起生效。已保存的列表立即用于决定，之后的下载绝不会让导航等待。0：不等待。未设置时为 4。")},
    "de-DE": {"firstSiteListWaitSeconds": ("Wartezeit auf die erste Websiteliste (Sekunden)",
                                          "Solange noch keine Websiteliste von der URL der Websiteliste gespeichert ist, wartet eine Navigation höchstens so lange auf deren ersten Download und geht dann weiter; die Liste gilt ab ihrem Eintreffen. Eine gespeicherte Liste entscheidet sofort, und spätere Downloads halten keine Navigation auf. 0: kein Warten. 4, wenn nicht festgelegt.")},
    "fr-FR": {"firstSiteListWaitSeconds": ("Attente de la première liste de sites (secondes)",
                                          "Tant qu’aucune liste de l’URL de la liste de sites n’est enregistrée, une navigation attend au plus ce nombre de secondes son premier téléchargement, puis continue\u202f; la liste s’applique dès son arrivée. Une liste enregistrée décide d’emblée, et les téléchargements suivants ne retiennent jamais une navigation. 0\u00a0: aucune attente. Par défaut\u00a0: 4.")},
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
    """'enum', 'list', 'integer', 'boolean' or 'string': the element a key
    gets (a boolean gets none: the policy's enabled and disabled values)."""
    if "enum" in prop:
        return "enum"
    if prop["type"] == "array":
        if prop.get("items", {}).get("type") != "string":
            sys.exit("policy_templates: only lists of strings have a list box")
        return "list"
    if prop["type"] in ("integer", "string", "boolean"):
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
    if k == "boolean":
        return True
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


def policy_text(language, name, prop):
    """(title, explanation) of schema key `name` in `language`."""
    if language == "en-US":
        return prop.get("title", name), prop.get("description", "")
    texts = {**POLICY_TEXTS[language], **RETURN_POLICY_TEXTS[language], **FIRST_LIST_POLICY_TEXTS[language]}
    if name not in texts:
        sys.exit("policy_templates: no %s text for %s" % (language, name))
    return texts[name]


def adml(language, props, version):
    frame = FRAME[language]
    strings = [("navbridge", "navbridge")]
    for short, full, _ in BROWSERS:
        supported = frame["supported"]
        if isinstance(supported, dict):
            supported = supported.get(short, supported[None])
        strings.append(("navbridge_%s" % short, frame["category"].format(browser=full)))
        strings.append(("SUPPORTED_%s" % short, supported.format(browser=full)))
    presentations = []
    for name, prop in props.items():
        title, explain = policy_text(language, name, prop)
        strings.append((name, title))
        if kind(prop) == "boolean":
            type_name = BOOLEAN_TYPE[language]
        else:
            type_name = frame["types"][{"enum": "string"}.get(kind(prop), kind(prop))]
        strings.append((name + "_Explain", "%s\n\n%s" % (explain, frame["key"].format(name=name, type=type_name))))
        k = kind(prop)
        if k == "enum":
            for value in prop["enum"]:
                strings.append(("%s_%s" % (name, value), value))
            presentations.append('      <presentation id="%s"><dropdownList refId="%s" noSort="true">'
                                 '%s</dropdownList></presentation>' % (name, name, escape(title)))
        elif k == "list":
            presentations.append('      <presentation id="%s"><listBox refId="%s">%s</listBox>'
                                 '</presentation>' % (name, name, escape(title)))
        elif k == "boolean":
            pass  # enabled or disabled is the whole choice
        elif k == "integer":
            presentations.append('      <presentation id="%s"><decimalTextBox refId="%s" '
                                 'defaultValue="%d">%s</decimalTextBox></presentation>'
                                 % (name, name, example_value(name, prop), escape(title)))
        else:
            presentations.append('      <presentation id="%s"><textBox refId="%s"><label>%s</label>'
                                 '</textBox></presentation>' % (name, name, escape(title)))
    out = ['<?xml version="1.0" encoding="utf-8"?>',
           '<policyDefinitionResources xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
           'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" revision="1.0" '
           'schemaVersion="1.0" '
           'xmlns="http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions">',
           '  <displayName>navbridge</displayName>',
           '  <description>%s</description>' % escape(frame["description"].format(version=version)),
           '  <resources>', '    <stringTable>']
    out += ['      <string id="%s">%s</string>' % (i, escape(t)) for i, t in strings]
    out += ['    </stringTable>', '    <presentationTable>'] + presentations
    out += ['    </presentationTable>', '  </resources>', '</policyDefinitionResources>', '']
    return "\n".join(out)


def build(out_dir, chromium_id, firefox_id, schema_path=SCHEMA):
    props = load_schema(schema_path)
    with open(VERSION, encoding="utf-8") as f:
        version = f.readline().strip()
    x = admx(props)
    for short, _, key_template in BROWSERS:
        key = key_template.format(chromium=chromium_id, firefox=firefox_id)
        for name, prop in props.items():
            k = kind(prop)
            if k == "boolean":
                x += ['    <policy name="%s_%s" class="Both" displayName="$(string.%s)" '
                      'explainText="$(string.%s_Explain)" key=%s valueName="%s">'
                      % (short, name, name, name, quoteattr(key), name),
                      '      <parentCategory ref="navbridge_%s" />' % short,
                      '      <supportedOn ref="SUPPORTED_%s" />' % short,
                      '      <enabledValue><decimal value="1" /></enabledValue>',
                      '      <disabledValue><decimal value="0" /></disabledValue>',
                      '    </policy>']
                continue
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

    policy = {name: example_value(name, prop) for name, prop in props.items()}
    policies = {"policies": {
        "ExtensionSettings": {firefox_id: {
            "installation_mode": "force_installed",
            "install_url": "https://intranet.example/navbridge/navbridge-%s.xpi" % version}},
        "3rdparty": {"Extensions": {firefox_id: policy}}}}

    files = {"navbridge.admx": "\n".join(x),
             "policies.json": json.dumps(policies, indent=2, ensure_ascii=False) + "\n",
             "sitelist.xml": SITE_LIST}
    for language in FRAME:
        os.makedirs(os.path.join(out_dir, language), exist_ok=True)
        files[os.path.join(language, "navbridge.adml")] = adml(language, props, version)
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

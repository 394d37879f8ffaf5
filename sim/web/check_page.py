#!/usr/bin/env python3
"""Smoke check of the simulated web client page in real Chromium.

Starts tolvane-sim with small scenarios of its own (business and personal layout, a manual scan), drives
Chromium through chromedriver with bare W3C WebDriver requests, and checks every locator and page
text of CONTRACT.md in the state in which the client meets it. Pasting needs the real X clipboard,
so run it on a display:

    scripts/own-display python3 sim/web/check_page.py --sim build/tolvane-sim

It prints one line per check and exits 1 when any check failed.
"""

import argparse
import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ENTER, BACKSPACE, ESCAPE, CONTROL = "\ue007", "\ue003", "\ue00c", "\ue009"
# The client's locators and page texts, by the names of its page table: the checks below use the
# table itself, so that a locator changed there is checked here as it is.
TABLE_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "webclient", "page_table.json")
with open(TABLE_PATH, encoding="utf-8") as table_file:
    TABLE = json.load(table_file)


def X(name):
    """The XPath of the client's locator of that name."""
    return TABLE["locators"][name]["xpath"]


def T(name):
    """The client's page text of that name."""
    return TABLE["texts"][name]["text"]


NOT_FOUND = T("search_no_result")
INVALID = T("direct_send_invalid")
OWN = "Tienda Demo" + T("own_chat_suffix")

failures = []


def check(name, condition, detail=""):
    print(("ok    " if condition else "FAIL  ") + name + ("" if condition else "  -- " + str(detail)))
    if not condition:
        failures.append(name)


def http(method, url, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return json.loads(response.read() or b"null")
    except urllib.error.HTTPError as error:
        return json.loads(error.read() or b"null")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_chromedriver(executable):
    """Starts chromedriver on a free port and waits until it is ready: (process, port)."""
    port = free_port()
    driver = subprocess.Popen([executable, "--port=%d" % port], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            if http("GET", "http://127.0.0.1:%d/status" % port)["value"]["ready"]:
                return driver, port
        except OSError:
            pass
        if time.monotonic() > deadline:
            driver.kill()
            raise RuntimeError("chromedriver did not start")
        time.sleep(0.1)


class Browser:
    def __init__(self, driver_url, headless):
        self.base = driver_url
        args = ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--window-size=1280,900"]
        if headless:
            args.append("--headless=new")
        answer = http("POST", self.base + "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": {"binary": "/usr/bin/chromium", "args": args}}}})
        self.session = answer["value"]["sessionId"]
        self.url = self.base + "/session/" + self.session

    def command(self, method, path, body=None):
        answer = http(method, self.url + path, body)
        value = answer.get("value") if isinstance(answer, dict) else None
        if isinstance(value, dict) and "error" in value:
            raise RuntimeError(value["error"] + ": " + value.get("message", "")[:200])
        return value

    def go(self, url):
        self.command("POST", "/url", {"url": url})

    def find(self, xpath):
        return self.command("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]

    def find_all(self, xpath):
        return [e[ELEMENT] for e in self.command("POST", "/elements", {"using": "xpath", "value": xpath})]

    def wait(self, xpath, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            found = self.find_all(xpath)
            if found:
                return found[0]
            if time.monotonic() > deadline:
                raise RuntimeError("not present: " + xpath)
            time.sleep(0.2)

    def wait_gone(self, xpath, timeout=5.0):
        deadline = time.monotonic() + timeout
        while self.find_all(xpath):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)
        return True

    def text(self, element):
        return self.command("GET", "/element/" + element + "/text")

    def attribute(self, element, name):
        return self.command("GET", "/element/" + element + "/attribute/" + name)

    def click(self, element):
        self.command("POST", "/element/" + element + "/click", {})

    def keys(self, element, text):
        self.command("POST", "/element/" + element + "/value", {"text": text})

    def press(self, key):
        self.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})

    def script(self, source, *args):
        return self.command("POST", "/execute/sync", {"script": source, "args": list(args)})

    # Evaluates an XPath in the page that yields texts or attribute values (which WebDriver's find
    # can't return), relative to a context element when one is given.
    def strings(self, xpath, context=None):
        source = ("const r = document.evaluate(arguments[0], arguments[1] || document, null,"
                  " XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); const out = [];"
                  " for (let i = 0; i < r.snapshotLength; ++i) out.push(r.snapshotItem(i).nodeValue); return out;")
        return self.script(source, xpath, {ELEMENT: context} if context else None)

    def quit(self):
        try:
            http("DELETE", self.url)
        except Exception:
            pass


def libxml2_strings(source, xpath):
    """Evaluates an XPath over the page source parsed by libxml2's HTML parser, as the chat-list
    reader does, and returns the string value of each result."""
    with tempfile.NamedTemporaryFile("w", suffix=".html", delete=False, encoding="utf-8") as f:
        f.write(source)
    try:
        out = subprocess.run(["xmllint", "--html", "--xpath", xpath, f.name], capture_output=True, text=True)
    finally:
        os.unlink(f.name)
    return out.stdout


def set_clipboard(text):
    subprocess.run(["xclip", "-selection", "clipboard"], input=text.encode(), check=True)


def start_sim(sim, scenario_path):
    process = subprocess.Popen([sim, "--scenario", scenario_path], stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().strip()
    parts = dict(piece.split("=", 1) for piece in line.split()[1:])
    return process, parts["api"], parts["web"]


def end_all(processes, folder):
    """Ends the started processes that still run and removes the scratch folder."""
    for process in processes:
        if process.poll() is None:
            process.terminate()
            process.wait()
    shutil.rmtree(folder, ignore_errors=True)


def sent(api):
    return http("GET", api + "/_sim/sent")


def wait_sent(api, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    while len(sent(api)) < count and time.monotonic() < deadline:
        time.sleep(0.1)
    return sent(api)


BUSINESS = {
    "backend": {"clients": {}, "tenants": {}},
    "web": {
        "account": {"number": "51999888777", "name": "Tienda Demo", "layout": "business",
                    "shows": "number", "picture": "photo"},
        "qr": {"mode": "scan_after", "seconds": 3},
        "contacts": [
            {"name": "Ana Torres", "number": "51987654321", "picture": "u"},
            {"name": "Luis Pérez", "number": "51911222333", "picture": "u",
             "profile_number": "+51 911 222 333"},
            {"name": "Sin Foto", "number": "51944555666", "picture": "none", "profile_h2": "+51 944-555-666"},
            {"name": "Foto Stock", "number": "51933444555", "picture": "default"},
            {"name": "Largo", "number": "51922333444", "picture": "/_page/avatar.svg?u=5192233344412345%40c.us"},
        ],
        "chats": [
            {"title": "Ana Torres", "number": "51987654321", "last_message": "salir", "date": "14:05", "unread": 1},
            {"title": "+51 911 222 333", "number": "51911222333", "last_message": "Hola 😀 gracias",
             "date": "ayer", "unread": 0},
            {"title": "Sin Foto", "number": "51944555666", "last_message": "ok", "date": "", "unread": 3},
        ],
        "invalid_numbers": ["51000000000"],
        "unreachable_numbers": ["51955555555"],
        "filter_notice": "No hay chats no leídos",
    },
}

PERSONAL = {
    "backend": {"clients": {}, "tenants": {}},
    "web": {
        "account": {"number": "51999888777", "name": "Tienda Demo", "layout": "personal",
                    "shows": "name", "picture": "default"},
        "qr": {"mode": "linked"},
        "contacts": [{"name": "Ana Torres", "number": "51987654321", "picture": "u"}],
        "search_ignores_blanks": True,
    },
}


def check_business(browser, api, web, folder):
    b = browser
    b.go(web + "/")
    canvas = b.wait(X("qr_canvas"))
    check("QR canvas while not linked says Scan me!", T("qr_scan_label") in (b.attribute(canvas, "aria-label") or ""))
    check("QR canvas is gone once linked", b.wait_gone(X("qr_canvas"), 10))

    picture = b.wait(X("account_picture"))
    check("account picture carries the number", "u=51999888777%" in b.attribute(picture, "src"))
    check("the account header holds the account picture", b.find_all(X("account_header") + "//img") != [])
    check("the chat pane holds the chat list rows", b.find_all(X("chat_pane") + "//div[@role='row']") != [])

    b.click(b.wait(X("business_account_button")))
    shown = b.text(b.wait(X("business_drawer_value")))
    check("business profile shows the formatted number", shown == "+51 999 888 777", shown)
    b.click(b.wait(X("business_drawer_back")))
    check("business back button closes the profile",
          b.wait_gone(X("business_drawer_value")))

    # The chat list rows, read the way the chat-list reader reads them.
    rows = b.find_all(X("chat_rows"))
    check("one row per chat", len(rows) == 3, len(rows))
    expected = [
        ("Ana Torres", "salir", ["14:05"], "u=51987654321%", ["1"]),
        ("+51 911 222 333", "Hola  gracias", ["ayer"], "u=51911222333%", []),
        ("Sin Foto", "ok", [], None, ["3"]),
    ]
    for row, (title, message, date, src, unread) in zip(rows, expected):
        got_title = b.strings(X("row_title"), row)
        got_message = "".join(b.strings(X("row_last_message"), row))
        got_date = b.strings(X("row_date"), row)
        got_src = b.strings(X("row_picture"), row)
        got_unread = b.strings(X("row_unread"), row)
        check("row " + title + ": title", got_title[:1] == [title], got_title)
        check("row " + title + ": last message", got_message == message, got_message)
        check("row " + title + ": date", got_date == date, got_date)
        check("row " + title + ": picture", (src in got_src[0]) if src else got_src == [], got_src)
        check("row " + title + ": unread badge", got_unread == unread, got_unread)
    emoji = b.strings("div//span[@dir='ltr']//img/@alt", rows[1])
    check("emoji in a last message is a picture", emoji == ["😀"], emoji)
    if shutil.which("xmllint"):
        source = b.command("GET", "/source")
        row = "(" + X("chat_rows") + ")"
        count = libxml2_strings(source, "count(" + row + ")")
        check("libxml2 finds the rows in the page source", count.strip() == "3", count)
        titles = libxml2_strings(source, "string(" + row + "[2]/" + X("row_title") + ")")
        check("libxml2 reads a row title", titles.strip() == "+51 911 222 333", titles)
        src = libxml2_strings(source, "string(" + row + "[1]/" + X("row_picture") + ")")
        check("libxml2 reads a row picture", "u=51987654321%40c.us" in src, src)

    notice = b.text(b.wait(X("filter_notice")))
    check("filter notice text", notice == "No hay chats no leídos", notice)
    first_span = b.text(b.wait(X("search_result")))
    check("first span of the pane is the first chat's title", first_span == "Ana Torres", first_span)

    b.click(rows[2])
    title = b.text(b.wait("//*[@id='main']/header//span"))
    check("clicking a row opens its chat", title == "Sin Foto", title)

    # Search: a number that matches, Enter opens it and empties the box.
    b.click(b.wait(X("search_label")))
    search = b.wait(X("search_box"))
    check("search box is the contenteditable", b.attribute(search, "contenteditable") == "true")
    b.keys(search, "987654321")
    time.sleep(0.3)
    first_span = b.text(b.find(X("search_result")))
    check("search by national number finds the contact", first_span == "Ana Torres", first_span)
    b.keys(search, ENTER)
    header_picture = b.wait(X("chat_picture"))
    check("Enter opens the first result with its picture",
          "u=51987654321%" in b.attribute(header_picture, "src"))
    check("Enter empties the search box", b.text(search) == "", b.text(search))

    # No match, then the reset control.
    b.keys(search, "51000111222")
    time.sleep(0.3)
    first_span = b.text(b.find(X("search_result")))
    check("no match shows the not-found notice first", NOT_FOUND in first_span, first_span)
    b.click(b.wait(X("search_reset")))
    time.sleep(0.3)
    check("reset control empties the search", b.text(search) == "")
    first_span = b.text(b.find(X("search_result")))
    check("reset control restores the list", first_span == "Ana Torres", first_span)

    # The profile panel of the open chat, and how it follows the next chat opened.
    b.click(b.wait(X("chat_header")))
    number = b.text(b.wait(X("profile_number")))
    check("profile panel shows the formatted number", number == "+51 987 654 321", number)
    name = b.text(b.wait(X("profile_name")))
    check("profile panel h2 shows the name", name == "Ana Torres", name)
    b.keys(search, "sin foto")
    time.sleep(0.3)
    b.keys(search, ENTER)
    time.sleep(0.3)
    check("a chat without picture has no header picture", b.find_all(X("chat_picture")) == [])
    name = b.text(b.wait(X("profile_name")))
    check("the panel follows the chat opened next", name == "+51 944-555-666", name)
    for query, fragment in (("Foto Stock", "default-user"), ("Largo", "u=5192233344412345%")):
        b.keys(search, query)
        time.sleep(0.3)
        b.keys(search, ENTER)
        time.sleep(0.3)
        src = b.attribute(b.wait(X("chat_picture")), "src")
        check("header picture of " + query, fragment in src, src)

    # The account's own chat. By default blanks count: the name without them finds nothing.
    b.keys(search, OWN.replace(" ", "", 1))
    time.sleep(0.3)
    first_span = b.text(b.find(X("search_result")))
    check("by default a name without its blanks finds nothing", NOT_FOUND in first_span, first_span)
    b.click(b.wait(X("search_reset")))
    time.sleep(0.3)
    b.keys(search, OWN.lower())
    time.sleep(0.3)
    first_span = b.text(b.find(X("search_result")))
    check("own chat listed as name (Tú)", first_span == OWN, first_span)
    b.keys(search, ENTER)
    time.sleep(0.3)
    number = b.text(b.wait(X("profile_number")))
    check("own chat's profile shows the account number", number == "+51 999 888 777", number)

    # Writing: paste through the X clipboard, keys, Backspace and Enter.
    b.keys(search, "Luis")
    time.sleep(0.3)
    b.keys(search, ENTER)
    box = b.wait(X("message_box"))
    check("footer message box is the p held by the second locator",
          b.wait(X("message_box_footer")) == box)
    fixed = b.wait(X("message_input"))
    check("fixed footer path is the contenteditable input", b.attribute(fixed, "contenteditable") == "true")
    message = "Hola Luis Pérez, ñandú 😀\nsegunda línea\n"
    before = len(sent(api))
    set_clipboard(message)
    b.keys(box, CONTROL + "v")
    time.sleep(0.3)
    shown = b.text(b.wait(X("message_box_text")))
    check("the message box's text reads the pasted text, its closing line break dropped", shown == message.rstrip("\n"), shown)
    title = b.text(b.wait(X("chat_header_title")))
    check("the header title is the open chat's", title == "+51 911 222 333", title)
    b.keys(box, CONTROL + "a" + CONTROL + BACKSPACE)
    time.sleep(0.2)
    check("Ctrl+A and Backspace empty the box", b.text(b.wait(X("message_box_text"))) == "")
    b.keys(box, CONTROL + "v")
    time.sleep(0.3)
    b.keys(box, ENTER)
    records = wait_sent(api, before + 1)
    check("pasted text is sent exactly", records[-1:] == [{"chat": "51911222333", "text": message, "attachment": None}],
          records[-1:])
    time.sleep(0.3)
    bubble = X("message_list") + X("outgoing_bubble")[1:]
    bubbles = b.find_all(bubble)
    check("the sent message shows as an outgoing message of the list", len(bubbles) == 1, len(bubbles))
    if bubbles:
        check("the outgoing message carries its time", (b.attribute(bubbles[-1], "data-pre-plain-text") or "").startswith("["))
        texts = b.find_all(bubble + X("bubble_text")[1:])
        check("the outgoing message's text", texts != [] and b.text(texts[-1]) == message.rstrip("\n"))
        check("the outgoing message shows its check", b.find_all(bubble + X("bubble_check")[1:]) != [])
    b.keys(fixed, "abc" + BACKSPACE + ENTER)
    records = wait_sent(api, before + 2)
    check("typed keys and Backspace", records[-1]["text"] == "ab", records[-1:])
    b.keys(box, ENTER)
    time.sleep(0.5)
    check("Enter on an empty box sends nothing", len(sent(api)) == before + 2)

    # Attachment: clip, the file input beside the image icon, the preview's caption and send icon.
    payload = bytes(range(256)) * 40 + b"fin"
    path = os.path.join(folder, "promo.png")
    with open(path, "wb") as f:
        f.write(payload)
    b.click(b.wait(X("attach_button")))
    b.keys(b.wait(X("attach_image_input")), path)
    b.wait(X("preview_send"))
    check("only one send icon", len(b.find_all('//span[contains(@data-icon, "send")]')) == 1)
    caption = b.wait(X("message_box"))
    check("caption is the first message paragraph",
          b.find_all(X("message_box")
                     + '/ancestor::div[contains(@class, "media-preview")]') != [])
    set_clipboard("Promo de diciembre\n")
    b.keys(caption, CONTROL + "v")
    time.sleep(0.3)
    shown = b.text(b.wait(X("caption_box_text")))
    check("the caption box's text reads the pasted caption", shown == "Promo de diciembre", shown)
    b.keys(caption, BACKSPACE + ENTER)
    records = wait_sent(api, before + 3)
    want = {"chat": "51911222333", "text": "Promo de diciembre",
            "attachment": {"name": "promo.png", "size": len(payload), "sha256": hashlib.sha256(payload).hexdigest()}}
    check("caption and file are sent", records[-1:] == [want], records[-1:])
    check("footer paragraph is back after the preview",
          b.find_all(X("message_box_footer")) != [])

    # Direct-send address: a valid number, an invalid one, an unreachable one.
    b.go(web + "/send?phone=51977000111&text=")
    fixed = b.wait(X("message_input"), 5)
    set_clipboard("Aviso directo")
    b.keys(b.wait(X("message_box")), CONTROL + "v")
    time.sleep(0.3)
    b.keys(fixed, ENTER)
    records = wait_sent(api, before + 4)
    check("direct send opens a chat with the number",
          records[-1:] == [{"chat": "51977000111", "text": "Aviso directo", "attachment": None}], records[-1:])
    b.go(web + "/send?phone=51000000000&text=")
    notice = b.text(b.wait(X("direct_send_notice"), 5))
    check("invalid number notice text", INVALID in notice, notice)
    check("only one role=button", len(b.find_all('//div[@role="button"]')) == 1)
    b.click(b.wait(X("direct_send_notice_ok")))
    check("notice button dismisses it", b.wait_gone('//div[@role="button"]'))
    b.go(web + "/send?phone=51955555555&text=")
    time.sleep(3)
    check("unreachable number never shows a footer or a notice",
          b.find_all("//footer") == [] and b.find_all('//div[@role="button"]') == [])


def check_personal(browser, web):
    b = browser
    b.go(web + "/")
    b.wait(X("chat_pane"))
    check("linked from the start: no canvas", b.find_all(X("qr_canvas")) == [])
    check("personal layout has no chat-list header", b.find_all("//*[@data-testid='chatlist-header']") == [])
    picture = b.wait(X("account_picture"))
    check("stock account picture", "default-user" in b.attribute(picture, "src"))
    check("no filter notice unless the scenario sets one",
          b.find_all(X("filter_notice")) == [])
    b.click(b.wait(X("personal_account_button")))
    b.click(b.wait(X("personal_menu_profile")))
    shown = b.text(b.wait(X("personal_drawer_value")))
    check("personal profile drawer shows the name", shown == "Tienda Demo", shown)
    b.press(ESCAPE)
    time.sleep(0.2)
    b.press(ESCAPE)
    check("Escape closes the drawer", b.wait_gone(X("personal_drawer_value")))

    # With web.search_ignores_blanks the name without its blanks finds the own chat.
    search = b.wait(X("search_box"))
    b.keys(search, OWN.replace(" ", "", 1))
    time.sleep(0.3)
    first_span = b.text(b.find(X("search_result")))
    check("with search_ignores_blanks a name without blanks finds the own chat", first_span == OWN, first_span)


def check_manual(browser, api, web):
    b = browser
    b.go(web + "/")
    b.wait(X("qr_canvas"))
    time.sleep(2.5)
    check("manual QR stays until scanned", b.find_all(X("qr_canvas")) != [])
    http("POST", api + "/_sim/scan", {})
    check("a scan request links the page", b.wait_gone(X("qr_canvas"), 5))
    check("the linked page shows the chat list", b.wait(X("chat_pane")) is not None)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", required=True, help="the built tolvane-sim")
    parser.add_argument("--chromedriver", default=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    parser.add_argument("--headless", action="store_true", help="no window (the paste checks then fail)")
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="check-page-")
    processes = []
    try:
        driver, port = start_chromedriver(options.chromedriver)
        processes.append(driver)
        manual = json.loads(json.dumps(PERSONAL))
        manual["web"]["qr"] = {"mode": "manual"}
        for name, scenario in (("business", BUSINESS), ("personal", PERSONAL), ("manual", manual)):
            path = os.path.join(folder, name + ".json")
            with open(path, "w") as f:
                json.dump(scenario, f)
            sim, api, web = start_sim(options.sim, path)
            processes.append(sim)
            browser = Browser("http://127.0.0.1:%d" % port, options.headless)
            try:
                if name == "business":
                    check_business(browser, api, web, folder)
                elif name == "personal":
                    check_personal(browser, web)
                else:
                    check_manual(browser, api, web)
            except Exception as error:
                check(name + " scenario ran to its end", False, error)
            finally:
                browser.quit()
                sim.terminate()
                sim.wait()
    finally:
        end_all(processes, folder)
    print("%d check(s) failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

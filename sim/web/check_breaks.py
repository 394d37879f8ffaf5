#!/usr/bin/env python3
"""Check of the simulated page's broken locators in real Chromium.

For every name the page can break (the keys of BREAKS in app.js, the names of the client's page table
src/webclient/page_table.json), brings the page into the state in which the client uses that locator,
checks that the table's XPath finds its element, breaks it through POST /_sim/page/break, checks that
the XPath now misses, mends it through POST /_sim/page/restore and checks that it finds its element
again. Run it on a display:

    scripts/own-display python3 sim/web/check_breaks.py --sim build/tolvane-sim

It prints one line per check and exits 1 when any check failed.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_page  # noqa: E402  (the Browser and the simulator helpers)
from check_page import Browser, check, http, start_sim, ESCAPE  # noqa: E402

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "webclient", "page_table.json")
ROW_NAMES = ("row_title", "row_last_message", "row_date", "row_picture", "row_unread")
# Locators relative to others: the chain of names each is evaluated under.
RELATIVE = {"outgoing_bubble": ("message_list",), "bubble_text": ("message_list", "outgoing_bubble"),
            "bubble_check": ("message_list", "outgoing_bubble")}


def xpaths():
    with open(TABLE, encoding="utf-8") as f:
        return {name: entry["xpath"] for name, entry in json.load(f)["locators"].items()}


def present(browser, table, name):
    if name in ROW_NAMES:
        source = ("const rows = document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);"
                  " let n = 0; for (let i = 0; i < rows.snapshotLength; ++i) {"
                  " const r = document.evaluate(arguments[1], rows.snapshotItem(i), null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);"
                  " if (r.snapshotLength > 0) ++n; } return n;")
        return browser.script(source, table["chat_rows"], table[name]) > 0
    if name in RELATIVE:
        source = ("let nodes = [document]; for (const xpath of arguments[0]) { const next = [];"
                  " for (const node of nodes) { const r = document.evaluate(xpath, node, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);"
                  " for (let i = 0; i < r.snapshotLength; ++i) next.push(r.snapshotItem(i)); } nodes = next; } return nodes.length;")
        return browser.script(source, [table[n] for n in RELATIVE[name]] + [table[name]]) > 0
    return len(browser.find_all(table[name])) > 0


def main_page(browser, web, table):
    browser.go(web + "/")
    browser.wait(table["search_box"], 10)


def business_drawer(browser, web, table):
    main_page(browser, web, table)
    browser.click(browser.wait(table["business_account_button"]))
    browser.wait(table["business_drawer_back"])


def open_chat(browser, web, table):
    main_page(browser, web, table)
    browser.click(browser.wait(table["chat_rows"]))
    browser.wait(table["message_input"])


def chat_with_sent_message(browser, web, table):
    """An open chat with one message sent in it, confirmed with a check."""
    open_chat(browser, web, table)
    browser.keys(browser.wait(table["message_box"]), "hola" + check_page.ENTER)
    time.sleep(0.5)


def profile(browser, web, table):
    open_chat(browser, web, table)
    browser.click(browser.wait(table["chat_header"]))
    browser.wait(table["profile_name"])


def attach_menu(browser, web, table):
    open_chat(browser, web, table)
    browser.click(browser.wait(table["attach_button"]))
    browser.wait(table["attach_image_input"])


def preview(browser, web, table, folder):
    attach_menu(browser, web, table)
    path = os.path.join(folder, "foto.png")
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
    browser.keys(browser.wait(table["attach_image_input"]), path)
    browser.wait(table["preview_send"])


def invalid_notice(browser, web, table):
    browser.go(web + "/send?phone=51000000000&text=")
    browser.wait(table["direct_send_notice_ok"], 10)


def personal_drawer(browser, web, table):
    main_page(browser, web, table)
    browser.click(browser.wait(table["personal_account_button"]))
    browser.click(browser.wait(table["personal_menu_profile"]))
    browser.wait(table["personal_drawer_value"])


def personal_menu(browser, web, table):
    main_page(browser, web, table)
    browser.click(browser.wait(table["personal_account_button"]))
    browser.wait(table["personal_menu_profile"])


def login(browser, web, table):
    browser.go(web + "/")
    browser.wait(table["qr_canvas"], 10)


def states(folder):
    business = {
        "account_header": main_page, "account_picture": main_page, "business_account_button": main_page,
        "search_box": main_page, "search_label": main_page, "search_reset": main_page, "chat_pane": main_page,
        "search_result": main_page, "filter_notice": main_page, "chat_rows": main_page,
        "row_title": main_page, "row_last_message": main_page, "row_date": main_page, "row_picture": main_page,
        "row_unread": main_page,
        "business_drawer_value": business_drawer, "business_drawer_back": business_drawer,
        "chat_picture": open_chat, "chat_header": open_chat, "message_box": open_chat, "message_box_footer": open_chat,
        "message_input": open_chat, "attach_button": open_chat,
        "message_box_text": open_chat, "chat_header_title": open_chat, "message_list": open_chat,
        "outgoing_bubble": chat_with_sent_message, "bubble_text": chat_with_sent_message,
        "bubble_check": chat_with_sent_message,
        "caption_box_text": lambda b, w, t: preview(b, w, t, folder),
        "profile_number": profile, "profile_name": profile,
        "attach_image_input": attach_menu,
        "preview_send": lambda b, w, t: preview(b, w, t, folder),
        "direct_send_notice": invalid_notice, "direct_send_notice_ok": invalid_notice,
    }
    personal = {"personal_account_button": main_page, "personal_menu_profile": personal_menu,
                "personal_drawer_value": personal_drawer}
    manual = {"qr_canvas": login}
    return (("business", check_page.BUSINESS, business), ("personal", check_page.PERSONAL, personal),
            ("manual", dict(check_page.PERSONAL, web=dict(check_page.PERSONAL["web"], qr={"mode": "manual"})), manual))


def check_names(browser, api, web, table, names):
    for name, setup in names.items():
        try:
            setup(browser, web, table)
            check(name + " answers before the break", present(browser, table, name))
            http("POST", api + "/_sim/page/break", [name])
            time.sleep(1.6)
            check(name + " misses once broken", not present(browser, table, name))
            # The page loaded again, and a part of it built again, stays broken. The way to the
            # state may itself need the broken locator: then the way stops there.
            try:
                setup(browser, web, table)
                check(name + " stays broken when the page loads again", not present(browser, table, name))
            except RuntimeError as error:
                check(name + " stays broken when the page loads again", "not present" in str(error), error)
        except Exception as error:
            check(name + " breaks", False, error)
        finally:
            http("POST", api + "/_sim/page/restore", None)
        try:
            time.sleep(1.2)
            setup(browser, web, table)
            check(name + " answers once mended", present(browser, table, name))
        except Exception as error:
            check(name + " answers once mended", False, error)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", required=True, help="the built tolvane-sim")
    parser.add_argument("--chromedriver", default=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    options = parser.parse_args()

    table = xpaths()
    folder = tempfile.mkdtemp(prefix="check-breaks-")
    processes = []
    covered = set()
    try:
        driver, port = check_page.start_chromedriver(options.chromedriver)
        processes.append(driver)
        for label, scenario, names in states(folder):
            covered.update(names)
            scenario = json.loads(json.dumps(scenario))
            if label != "manual":
                scenario["web"]["qr"] = {"mode": "linked"}
            path = os.path.join(folder, label + ".json")
            with open(path, "w") as f:
                json.dump(scenario, f)
            sim, api, web = start_sim(options.sim, path)
            processes.append(sim)
            browser = Browser("http://127.0.0.1:%d" % port, False)
            try:
                check_names(browser, api, web, table, names)
            finally:
                browser.quit()
                sim.terminate()
                sim.wait()
    finally:
        check_page.end_all(processes, folder)
    check("every locator of the table can be broken", covered == set(table), sorted(set(table) ^ covered))
    failures = check_page.failures
    print("%d check(s) failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

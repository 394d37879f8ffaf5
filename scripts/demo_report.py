#!/usr/bin/env python3
"""Reads tolvane-sim's state after the demo: with --check, tells (exit status) whether every message
has been written back; otherwise prints what was delivered, recipient by recipient."""
import json
import sys
import urllib.request


def state(api):
    with urllib.request.urlopen(api + "/_sim/state", timeout=5) as response:
        return json.load(response)


def digits(text):
    return "".join(c for c in (text or "") if c.isdigit())


def finished(view):
    campaigns = view["campaigns"]
    messages = [m for m in view["messages"] if m.get("type_message") != "Notificacion"]
    notifications = view["notifications"]
    if not campaigns or any(c.get("status_send") != "enviado" for c in campaigns):
        return False
    if not messages:
        return False
    pending = [m for m in messages + notifications if m.get("status_send") == "por enviar"]
    return not pending


def attachment_of(view, message):
    number = digits(message.get("contact_number"))
    for sent in view["sent"]:
        attachment = sent.get("attachment")
        if attachment and number and digits(sent.get("chat")).endswith(number[-9:]):
            return "%s (%d bytes, sha256 %s...)" % (attachment["name"], attachment["size"], attachment["sha256"][:12])
    return ""


def report(view):
    rows = [("Destinatario", "Número", "Estado", "Observación", "Adjunto")]
    for message in view["messages"]:
        kind = "notificación" if message.get("type_message") == "Notificacion" else "campaña"
        name = message.get("contact_name") or "(%s)" % kind
        rows.append((name, message.get("contact_number") or "", message.get("status_send") or "",
                     " ".join((message.get("observation") or "").split()), attachment_of(view, message)))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for index, row in enumerate(rows):
        print("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())
        if index == 0:
            print("  ".join("-" * width for width in widths))
    sent = view["sent"]
    print()
    print("La página simulada recibió %d mensajes; %d con adjunto." % (len(sent), sum(1 for s in sent if s.get("attachment"))))


def main():
    args = sys.argv[1:]
    check = "--check" in args
    api = [a for a in args if a != "--check"][0].rstrip("/")
    try:
        view = state(api)
    except OSError:
        return 1
    if check:
        return 0 if finished(view) else 1
    report(view)
    return 0


if __name__ == "__main__":
    sys.exit(main())

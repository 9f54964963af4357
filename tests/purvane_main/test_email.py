import email
import email.policy
import json
import os
import re
import sys
import types

import pytest

PROG = "/opt/tools/bin/purvane"


@pytest.fixture
def mail(pm, smtp_sink, monkeypatch):
    """Mail goes to the loopback sink, from and to tester@example.test."""
    monkeypatch.setattr(pm, "DOMAIN", "example.test")
    monkeypatch.setenv("USER", "tester")
    monkeypatch.setattr(sys, "argv", [PROG, "-clean_file", "c.yaml"])
    return smtp_sink


def sent(sink):
    """The one message the sink received: (envelope, header lines, text).
    Trailing line ends are dropped: the relay protocol adds one when the text
    has none."""
    (message,) = sink.messages()
    data = message["data"].replace("\r\n", "\n")
    head, _, text = data.partition("\n\n")
    return message, head.split("\n"), text.rstrip("\n")


def delivered(sink):
    """The text of the one message the sink received, as a reader shows it
    (its transfer encoding undone)."""
    (message,) = sink.messages()
    parsed = email.message_from_string(message["data"], policy=email.policy.default)
    return parsed.get_content().replace("\r\n", "\n").rstrip("\n")


def raw_lines(sink):
    (message,) = sink.messages()
    return message["data"].encode("utf-8").split(b"\r\n")


def raised(exc):
    try:
        raise exc
    except BaseException as e:  # noqa: BLE001  (any kind is reported)
        return e


# -------------------------------------------------------- process_exception --


def test_failure_message_is_logged_and_mailed(pm, mail, logs):
    exc = raised(ValueError("bad testbed"))
    message = pm.process_exception(exc)
    assert message.startswith("Purvane has failed at an early stage (main).\nTraceback")
    assert "ValueError: bad testbed" in message
    assert ("ERROR", message) in logs()
    envelope, head, text = sent(mail)
    assert envelope["mail_from"] == "<tester@example.test>"
    assert envelope["rcpt_to"] == ["<tester@example.test>"]
    assert head == [
        "From: tester@example.test",
        "To: tester@example.test",
        "Subject: purvane Report -- Error",
    ]
    assert text == message.replace("\r\n", "\n").rstrip("\n")


def test_failure_with_empty_text_uses_the_long_form(pm, mail):
    message = pm.process_exception(raised(KeyboardInterrupt()), send_email=False)
    assert message.startswith(
        "Purvane has failed at an early stage (main) with the following error:\r\n\r\n\nTrace"
    )
    assert mail.messages() == []


class ArgsParseError(Exception):
    pass


class RenamedParseError(ArgsParseError):
    pass


@pytest.mark.parametrize(
    "make, printed",
    [
        (lambda pm: ArgsParseError("unrecognized option -x"), True),
        (lambda pm: RuntimeError("wrapped ArgsParseError: -x"), True),
        (lambda pm: RenamedParseError("unrecognized option -x"), False),
        # Undecodable bytes of a name, as Python keeps them in text.
        (lambda pm: ValueError("no device r\udce9"), False),
        (lambda pm: type("Sub", (pm.FailedToCreateBringupWorker,), {})("no orchestrator"), True),
    ],
)
def test_command_line_and_worker_failures_print_their_text(pm, capsys, logs, make, printed):
    exc = raised(make(pm))
    message = pm.process_exception(exc, send_email=False)
    out = capsys.readouterr().out
    if printed:
        assert out == str(exc) + "\n"
        assert logs() == []
    else:
        assert out == ""
        assert logs() == [("ERROR", message)]
    assert "Traceback" in message


class GoneConsole:
    """A console whose terminal was closed: every write fails."""

    def write(self, text):
        raise OSError(5, "Input/output error")

    def flush(self):
        raise OSError(5, "Input/output error")


def test_a_printed_failure_on_a_closed_console_is_logged_and_mailed(pm, mail, logs, monkeypatch):
    monkeypatch.setattr(sys, "stdout", GoneConsole())
    pm.process_exception(raised(pm.FailedToCreateBringupWorker("no orchestrator")))
    assert logs() == [("ERROR", "no orchestrator")]
    _, _, text = sent(mail)
    assert "no orchestrator" in text


@pytest.mark.filterwarnings("ignore:Device 'R1' is missing a cleaner definition")
def test_run_secrets_and_url_passwords_never_reach_the_mail_or_console(pm, mail, capsys, logs):
    from bremlo.clean.loader import PurvaneFileLoader

    # overlapping secrets: the longest is masked whole
    clean = {"enable_secret": "en-pw-77", "tokens": ["en-pw-77-long", "\\é'\"x"]}
    PurvaneFileLoader(invoke_clean=False).load({"devices": {"R1": clean}})
    text = "login en-pw-77 refused by http://bot:bot-pass@orch/ after en-pw-77-longer \\é'\"x"
    message = pm.process_exception(raised(pm.FailedToCreateBringupWorker(text)))
    shown = "login *** refused by http://bot:***@orch/ after ***er ***"
    assert capsys.readouterr().out == shown + "\n"
    _, _, text = sent(mail)
    assert shown in text and "en-pw-77" not in text and "bot-pass" not in text
    assert "en-pw-77" not in str(logs())
    # the message handed back is the run's own
    assert "en-pw-77" in message


def test_failed_mail_is_logged_and_the_message_returned(pm, mail, logs, monkeypatch, refused_port):
    monkeypatch.setenv("BREMLO_SMTP_PORT", str(refused_port))
    message = pm.process_exception(raised(ValueError("x")))
    assert message.startswith("Purvane has failed")
    assert logs()[-1] == ("ERROR", "Failed to send email.")


# -------------------------------------------------------------- addresses --


def test_login_name_stands_in_for_an_unset_user(pm, mail, monkeypatch):
    monkeypatch.delenv("USER")
    monkeypatch.setenv("LOGNAME", "fromlogin")
    pm.send_email_to_user("text")
    envelope, _head, _ = sent(mail)
    assert envelope["rcpt_to"] == ["<fromlogin@example.test>"]


@pytest.mark.parametrize("body", ["body\nwith lines", "body\nwith a long line " + "y" * 2000])
def test_line_breaks_never_reach_the_headers(pm, mail, monkeypatch, body):
    monkeypatch.setenv("USER", "tester\r\nBcc: victim@else.test")
    monkeypatch.setattr(sys, "argv", ["purvane\nX-Injected: 1"])
    pm.send_email_to_user(body)
    _, head, _ = sent(mail)
    names = [line.split(":")[0] for line in head]
    # a long line adds only the declaration of its transfer form
    assert names[:3] == ["From", "To", "Subject"]
    assert set(names[3:]) <= {"MIME-Version", "Content-Type", "Content-Transfer-Encoding"}
    assert not any(line.startswith(("Bcc", "X-Injected")) for line in head)
    assert delivered(mail) == body


def test_undecodable_text_is_mailed_escaped(pm, mail, monkeypatch):
    # Undecodable bytes of a path, an argument or an environment value reach
    # the text as lone surrogates, which no mail can carry.
    monkeypatch.setenv("USER", os.fsdecode(b"t\xe9ster"))
    monkeypatch.setattr(sys, "argv", [os.fsdecode(b"/opt/bin/purv\xe9ne")])
    pm.send_email_to_user(os.fsdecode(b"clean file /lab/caf\xe9/clean.yaml"))
    _, head, text = sent(mail)
    assert head == [
        "From: t\\udce9ster@example.test",
        "To: t\\udce9ster@example.test",
        "Subject: purv\\udce9ne Report -- Error",
    ]
    assert text == "clean file /lab/caf\\udce9/clean.yaml"


def test_non_ascii_body_is_delivered_as_utf8(pm, mail):
    pm.send_email_to_user("Gerät gereinigt ✓")
    _, head, text = sent(mail)
    assert "Content-Type: text/plain; charset=utf-8" in head
    assert text == "Gerät gereinigt ✓"


# The mail protocol's limit on a line, line end not counted.
LINE_LIMIT = 998


@pytest.mark.parametrize(
    "text, encoded",
    [
        ("short lines\n" + "z" * LINE_LIMIT + "\nstay as they are", False),
        ("z" * (LINE_LIMIT + 1), True),
        # the limit is in octets: 500 characters of two octets each
        ("é" * 500, True),
        ("Traceback:\r\n  a line\nRuntimeError: " + "E" * 2000 + "\n\nend = x\t \n.dot", True),
    ],
    ids=["at-limit", "one-over", "octets-not-characters", "error-in-mixed-lines"],
)
def test_every_line_of_the_mail_is_within_the_limit(pm, mail, text, encoded):
    pm.send_email_to_user(text)
    lines = raw_lines(mail)
    assert max(len(line) for line in lines) <= LINE_LIMIT
    _, head, _ = sent(mail)
    assert ("Content-Transfer-Encoding: quoted-printable" in head) is encoded
    # readers show the text as it was sent (line ends as the relay carries them)
    assert delivered(mail) == text.replace("\r\n", "\n").rstrip("\n")


def test_mail_declaring_its_own_form_is_not_given_another(pm, mail, monkeypatch):
    # A subject outside ASCII with a long line: one declaration of the form,
    # the quoted-printable one.
    monkeypatch.setattr(sys, "argv", ["/opt/bin/pürvane"])
    pm.send_email_to_user("x" * 2000)
    _, head, _ = sent(mail)
    assert [line for line in head if line.startswith(("MIME-Version", "Content-"))] == [
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: quoted-printable",
    ]
    assert delivered(mail) == "x" * 2000


# -------------------------------------------------------- run report e-mail --


class Response:
    def __init__(self, ok=True, body=None, error=None):
        self.ok, self._body, self._error = ok, body, error

    def __bool__(self):
        return self.ok

    def json(self):
        if self._error:
            raise self._error
        return self._body


LINK = "http://logs/run-1"
OK = Response(body={"log_viewer_link": LINK})


@pytest.fixture
def reporting(pm, runner, mail, monkeypatch):
    monkeypatch.setattr(pm, "banner", lambda title: f"[{title}]")
    monkeypatch.setattr(pm, "INTERNAL", True)
    runner.task_summary, runner.task_details = "SUMMARY", "DETAILS"
    return runner


TABLES = ["[Task Result Summary]", "SUMMARY", "[Task Result Details]", "DETAILS"]
Q, X = "[Quilmo URL]", "[!!! Plugin Exceptions !!!]"
E = "ERROR_BODY"


@pytest.mark.parametrize(
    "settings, resp, msg, subject, pieces",
    [
        ({"no_upload": True}, OK, "MSG", "purvane Report -- Error", [X, "MSG", *TABLES]),
        ({"no_upload": True}, OK, "", "purvane Report", TABLES),
        ({}, OK, "", "purvane Report", [Q, LINK, *TABLES]),
        ({}, None, "", "purvane Report", [E, *TABLES]),
        ({}, Response(ok=False), "MSG", "purvane Report -- Error", [E, X, "MSG"]),
        ({}, OK, "MSG", "purvane Report -- Error", [Q, LINK, X, "MSG", *TABLES]),
        # Without the log-archive module no upload was tried: no crash notice.
        ({"INTERNAL": False}, None, None, "purvane Report", TABLES),
        ({"INTERNAL": False}, None, "MSG", "purvane Report -- Error", [X, "MSG", *TABLES]),
    ],
)
def test_report_forms(pm, reporting, mail, monkeypatch, settings, resp, msg, subject, pieces):
    if "INTERNAL" in settings:
        monkeypatch.setattr(pm, "INTERNAL", settings["INTERNAL"])
    reporting.no_upload = settings.get("no_upload", False)
    reporting.send_detailed_clean_email_report_to_user(resp, msg)
    _, head, text = sent(mail)
    assert head[2] == "Subject: " + subject
    expected = "\n\n".join(pm.ERROR_BODY if p == E else p for p in pieces)
    assert text == expected.rstrip("\n")


UPLOADED_NO_LINK = "Log archive successfully uploaded; the reply holds no log viewer link."


class Refused(Response):
    """A reply that tests true but tells of a failed upload."""

    def __bool__(self):
        return True


@pytest.mark.parametrize(
    "resp, link_text",
    [
        # The upload itself succeeded: the mail must not call it failed.
        (Response(error=ValueError("not json")), UPLOADED_NO_LINK),
        (Response(body=[1, 2]), UPLOADED_NO_LINK),
        (Response(body={"log_viewer_link": None}), UPLOADED_NO_LINK),
        (Response(body={"log_viewer_link": 42}), UPLOADED_NO_LINK),
        (Response(body={}), UPLOADED_NO_LINK),
        (Refused(ok=False, body={"log_viewer_link": LINK}), "Failed to upload Quilmo log"),
    ],
)
def test_unreadable_link(reporting, mail, resp, link_text):
    reporting.send_detailed_clean_email_report_to_user(resp, "")
    _, _, text = sent(mail)
    assert text.split("\n\n")[:2] == [Q, link_text]


@pytest.mark.parametrize(
    "reply, said, logged",
    [
        (
            {"body": json.dumps({"log_viewer_link": LINK})},
            LINK,
            "Log archive successfully uploaded to: " + LINK,
        ),
        ({"body": "[1, 2]"}, UPLOADED_NO_LINK, UPLOADED_NO_LINK),
        ({"body": "OK stored", "content_type": "text/plain"}, UPLOADED_NO_LINK, UPLOADED_NO_LINK),
    ],
)
def test_mail_says_what_the_log_says_of_the_log_archive(
    reporting, quilmo, http_server, mail, logs, reply, said, logged
):
    http_server.reply({"status": 200, **reply})
    resp = quilmo.upload_results_to_quilmo()
    reporting.send_detailed_clean_email_report_to_user(resp, "")
    _, _, text = sent(mail)
    assert text.split("\n\n")[:2] == [Q, said]
    assert logs.messages("INFO") == [logged]


def test_report_without_task_tables(reporting, mail):
    reporting.task_summary = reporting.task_details = None
    reporting.send_detailed_clean_email_report_to_user(OK, "launch failed")
    _, _, text = sent(mail)
    assert text.split("\n\n")[-4:] == [
        "[Task Result Summary]",
        "Empty - did something go wrong?",
        "[Task Result Details]",
        "Empty - did something go wrong?",
    ]


# ------------------------------------------------------- mail size bound --

CUT = re.compile(r"(.*)\n\.\.\. \[(\d+) more characters not shown; the whole text is in (.*)\]", re.DOTALL)
ROWS = "\n".join(f"Standalone-1: Purvane.dev{i:03d}".ljust(70, ".") + " FAILED" for i in range(200))
ARCHIVE = "/archive/24-01/Purvane_2024Jan05_13:07:10.000001.zip"


def shown_of(part, whole):
    """None when `part` is `whole`; else the place its note names, once the
    note is checked to count exactly what was cut."""
    if part == whole:
        return None
    head, missing, where = CUT.fullmatch(part).groups()
    assert whole.startswith(head) and len(head) + int(missing) == len(whole)
    return where


def between(text, start, end=None):
    rest = text.split(start, 1)[1]
    return rest if end is None else rest.split(end, 1)[0]


@pytest.mark.parametrize(
    "limit, msg_size, details_size, msg_whole, details_whole",
    [
        (64 << 10, 300_000, 1_000_000, False, False),
        (64 << 10, 2_000, 1_000_000, True, False),
        (64 << 10, 2_000, 20_000, True, True),
        # the summary alone is over the bound: it stays whole, the rest goes
        (4 << 10, 300_000, 1_000_000, False, False),
    ],
    ids=["both-cut", "short-message-whole", "all-fit", "summary-over-bound"],
)
def test_report_mail_is_bounded_and_lists_every_device(
    pm, reporting, mail, monkeypatch, limit, msg_size, details_size, msg_whole, details_whole
):
    monkeypatch.setattr(pm, "EMAIL_MAX_BYTES", limit)
    reporting.archive_name = ARCHIVE
    details = "\n".join(["D" * 99] * (details_size // 100))
    reporting.task_summary, reporting.task_details = ROWS, details
    msg = "Traceback (most recent call last):\nRuntimeError: " + "M" * msg_size
    reporting.send_detailed_clean_email_report_to_user(OK, msg)
    size = len(mail.messages()[0]["data"].encode("utf-8"))
    # the notes and banners are all the mail adds to a summary over the bound
    assert size <= max(limit, len(ROWS) + 2048)
    assert max(len(line) for line in raw_lines(mail)) <= LINE_LIMIT
    text = delivered(mail)
    assert between(text, "[Task Result Summary]\n\n", "\n\n[Task Result Details]") == ROWS
    where = f"the run directory {reporting.runinfo_dir} and its archive {ARCHIVE}"
    shown_msg = shown_of(between(text, X + "\n\n", "\n\n[Task Result Summary]"), msg)
    shown_details = shown_of(between(text, "[Task Result Details]\n\n"), details)
    assert (shown_msg, shown_details) == (None if msg_whole else where, None if details_whole else where)


@pytest.mark.parametrize(
    "settings, where",
    [
        ({"archive_name": ARCHIVE}, "the run directory {run} and its archive " + ARCHIVE),
        ({}, "the run directory {run}"),
        ({"no_logdir": True, "archive_name": ARCHIVE}, "the archive " + ARCHIVE),
        ({"runinfo_dir": None}, "the run's log"),
    ],
)
def test_cut_report_mail_says_where_the_whole_text_is(pm, reporting, mail, monkeypatch, settings, where):
    monkeypatch.setattr(pm, "EMAIL_MAX_BYTES", 8192)
    run = reporting.runinfo_dir
    reporting.__dict__.update(settings)
    reporting.task_details = "d" * 100_000
    reporting.send_detailed_clean_email_report_to_user(OK, "")
    assert shown_of(between(delivered(mail), "[Task Result Details]\n\n"), "d" * 100_000) == where.format(
        run=run
    )


@pytest.mark.parametrize("char", ["e", "é", "✓"], ids=["one-octet", "two-octets", "three-octets"])
def test_error_mail_is_bounded(pm, mail, monkeypatch, char):
    monkeypatch.setattr(pm, "EMAIL_MAX_BYTES", 8192)
    pm.send_email_to_user(char * 100_000)
    # cut to the bound, not far below it, whatever octets a character takes
    assert 0.9 * 8192 < len(mail.messages()[0]["data"].encode("utf-8")) <= 8192
    assert shown_of(delivered(mail), char * 100_000) == "the run's log"


def test_report_mail_failure_reaches_the_caller(pm, reporting, monkeypatch):
    monkeypatch.setenv("BREMLO_SMTP_PORT", "1")
    with pytest.raises(OSError):
        reporting.send_detailed_clean_email_report_to_user(None, "")


# ------------------------------------------------------------- task tables --


def explorer(*tasks):
    return types.SimpleNamespace(
        tasks=[
            types.SimpleNamespace(
                id=tid, name=name, sections=[types.SimpleNamespace(id=s, result=r) for s, r in secs]
            )
            for tid, name, secs in tasks
        ]
    )


@pytest.fixture
def tables(pm, runner, monkeypatch):
    calls = []

    def shortener(text, limit):
        calls.append((text, limit))
        return text

    monkeypatch.setattr(pm, "str_shortener", shortener)
    runner.reporter = types.SimpleNamespace(details=lambda: runner.explorer)
    runner.shortened = calls
    return runner


def test_task_tables(pm, tables):
    tables.explorer = explorer(
        ("Standalone-1", "Purvane", [("dev1", "passed"), ("dev2", "Failed")]),
        ("Standalone-2", "Purvane", [("dev3", "errored"), ("a" * 90, "passed")]),
    )
    tables.generate_task_email_reports()
    rows = tables.task_summary.split("\n")
    assert len(rows) == 4
    assert rows[0] == pm.TEST_RESULT_ROW.format(
        name="Standalone-1: Purvane.dev1", result="PASSED", max_len=70
    )
    assert rows[1].endswith(" FAILED") and rows[2].endswith(" ERRORED")
    assert [limit for _, limit in tables.shortened] == [70] * 4
    assert tables.shortened[3][0] == "Standalone-2: Purvane." + "a" * 90
    trees = tables.task_details.split("\nStandalone-2: Purvane")
    assert trees[0].startswith("Standalone-1: Purvane\n") and "dev2 FAILED" in trees[0]
    assert "dev3 ERRORED" in trees[1]


@pytest.mark.filterwarnings("ignore:Device 'R1' is missing a cleaner definition")
def test_row_names_are_masked_before_they_are_cut(tables):
    from bremlo.clean.loader import PurvaneFileLoader

    PurvaneFileLoader(invoke_clean=False).load({"devices": {"R1": {"enable_password": "row-pass-4321"}}})
    # the secret lies across the row's bound of 70 characters
    tables.explorer = explorer(("Standalone-1", "Purvane", [("r" * 44 + "row-pass-4321", "passed")]))
    tables.generate_task_email_reports()
    assert tables.shortened == [("Standalone-1: Purvane." + "r" * 44 + "***", 70)]


@pytest.mark.parametrize(
    "tasks, summary_empty, details_empty",
    [
        ((), True, True),
        ((("T1", "Purvane", []),), True, False),
    ],
)
def test_empty_task_tables(tables, tasks, summary_empty, details_empty):
    tables.explorer = explorer(*tasks)
    tables.generate_task_email_reports()
    assert (tables.task_summary == "Empty - did something go wrong?") is summary_empty
    assert (tables.task_details == "Empty - did something go wrong?") is details_empty


def test_tables_without_a_started_reporter(runner):
    runner.generate_task_email_reports()
    assert runner.task_summary == runner.task_details == "Empty - did something go wrong?"


def test_mail_refuses_line_breaks_in_header_arguments(smtp_sink):
    from bremlo.utils.email import EmailMsg

    with pytest.raises(ValueError):
        EmailMsg("a@b", "c@d", "subject\r\nBcc: x@y", "body").send()
    assert smtp_sink.messages() == []

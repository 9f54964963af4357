"""Whole runs against peers that misbehave: a results service that answers
one byte at a time, redirects the upload elsewhere or answers with a body
that is huge or never ends, and a mail relay that answers one byte at a
time.  Each attempt and each mail is bounded as a whole by its time-out, a
reply is read no further than its bound, and a redirected upload is a
failed attempt, never a success.  Both commands, `bremlo clean` and the
one-dash `purvane`."""

import pytest
from loopback import SmtpSink
from wholerun import Runner, example

TOKEN = "T"  # short on purpose: masking must not eat into other words
# Seconds between two bytes of a trickling peer, and the time-outs the runs
# get instead of their defaults.
TRICKLE = 2
UPLOAD_TIMEOUT = 2
SMTP_TIMEOUT = 2

LOWER_UPLOAD_CONSTANTS = f"""\
import bremlo.purvane.purvane_main as pm

pm.ZANDERY_UPLOAD_TIMEOUT_SEC = {UPLOAD_TIMEOUT}
pm.ZANDERY_UPLOAD_POST_FAILED_WAIT_SEC = 0
"""

PROGRAMS = [("bremlo", False), ("purvane", True)]


@pytest.fixture
def fast_uploads(tmp_path):
    """PYTHONPATH for a run whose results upload has the lowered constants."""
    folder = tmp_path / "fast-uploads"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(LOWER_UPLOAD_CONSTANTS)
    return {"PYTHONPATH": str(folder)}


def clean_args(legacy, *extra):
    if legacy:
        return ["-testbed_file", example("testbed.yaml"), "-clean_file", example("clean.yaml"), *extra]
    return ["--testbed-file", example("testbed.yaml"), "--clean-file", example("clean.yaml"), *extra]


def postback_args(legacy, url):
    dash = "-" if legacy else "--"
    name = (lambda n: n.replace("-", "_")) if legacy else (lambda n: n)
    return [
        dash + name("result-postback-token"), TOKEN,
        dash + name("result-postback-url"), url,
        dash + name("result-id"), "R-9",
        dash + name("no-mail"),
    ]  # fmt: skip


def attempt_lines(output):
    return [line for line in output.splitlines() if "Zandery upload attempt" in line]


@pytest.mark.parametrize("program, legacy", PROGRAMS)
@pytest.mark.long(6)
def test_trickling_results_service_bounds_each_attempt(run, http_server, fast_uploads, program, legacy):
    http_server.reply({"status": 200, "body": "{}", "trickle": TRICKLE})
    result = run(
        *clean_args(legacy, *postback_args(legacy, http_server.url)),
        program=program, legacy=legacy, **fast_uploads,
    )  # fmt: skip
    assert result.returncode == 1, result.output
    lines = attempt_lines(result.output)
    assert [line.split("Zandery upload attempt ")[1][:2] for line in lines] == ["#1", "#2", "#3"], lines
    # the short token is masked where it could be written, not in every word with a T
    assert all("HTTPConnectionPool" in line for line in lines), lines
    assert "Zandery results upload failed." in result.output
    assert len(http_server.requests()) == 3


# Every redirect status is a failed attempt (tests/purvane_main/test_uploads_peers.py); here one of
# each kind of client behaviour, through each command.
@pytest.mark.parametrize("program, legacy, status", [("bremlo", False, 303), ("purvane", True, 307)])
def test_redirected_results_upload_is_a_failed_attempt(
    run, http_server, fast_uploads, program, legacy, status
):
    elsewhere = http_server.url + "elsewhere"
    # a service that echoes the token it was sent
    http_server.reply({"status": status, "body": f"moved {TOKEN}", "location": elsewhere})
    result = run(
        *clean_args(legacy, *postback_args(legacy, http_server.url)),
        program=program, legacy=legacy, **fast_uploads,
    )  # fmt: skip
    assert result.returncode == 1, result.output
    assert "Zandery upload succeeded" not in result.output
    assert attempt_lines(result.output) and all(
        line.endswith(f"non-OK response {status} : moved ***") for line in attempt_lines(result.output)
    )
    assert "Zandery results upload failed." in result.output
    # the upload was never repeated elsewhere, nor as another method
    assert [(r.method, r.path) for r in http_server.requests()] == [("POST", "/")] * 3


@pytest.mark.parametrize("program, legacy", PROGRAMS)
def test_trickling_mail_relay_bounds_the_report_mail(tmp_path, program, legacy):
    relay = SmtpSink(tmp_path / "trickling-relay", trickle=TRICKLE)
    try:
        run = Runner(tmp_path, relay)
        timeout = {"BREMLO_SMTP_TIMEOUT": str(SMTP_TIMEOUT)}
        result = run(*clean_args(legacy), program=program, legacy=legacy, **timeout)
    finally:
        relay.stop()
    # a failing report mail is only logged and leaves the exit status alone
    assert result.returncode == 0, result.output
    assert "Failed to send email." in result.output
    assert relay.messages() == []


# Far more than a run reads of a reply (1 MiB), and less than the socket
# buffers of a loopback connection could add to it.
READ_AT_MOST = 64 << 20
SHOWN = "x" * 4096 + " ... [more than 1048576 bytes; the first 4096 characters are shown]"


@pytest.mark.parametrize(
    "program, legacy, reply, posted, returncode, zandery_lines, quilmo_failure",
    [
        (
            "bremlo", False, {"status": 200, "body": "x" * 65536, "endless": True}, 1, 0,
            ["Zandery upload succeeded for result R-9."],
            "answered 200 OK with a reply longer than 1048576 bytes",
        ),
        (
            "purvane", True, {"status": 500, "body": "x" * 65536, "repeat": 16384}, 3, 1,
            [f"Zandery upload attempt {n} : non-OK response 500 : {SHOWN}" for n in (1, 2, 3)],
            "answered 500 Internal Server Error with a reply longer than 1048576 bytes",
        ),
    ],
    ids=["endless-chunked-200", "1GiB-500"],
)  # fmt: skip
def test_upload_replies_are_read_up_to_their_bound(
    run, http_server, fast_uploads, program, legacy, reply, posted, returncode, zandery_lines, quilmo_failure
):
    # Both uploads go to the same service; it sends far more than the run
    # may read, for ever in the first case.
    http_server.reply(reply)
    quilmo = {"BREMLO_QUILMO_URL": http_server.url, "BREMLO_QUILMO_TIMEOUT": "10"}
    result = run(
        *clean_args(legacy, *postback_args(legacy, http_server.url)),
        program=program, legacy=legacy, **fast_uploads, **quilmo,
    )  # fmt: skip
    assert result.returncode == returncode, result.output
    lines = [line.split(": ", 2)[-1] for line in result.output.splitlines()]
    assert [line for line in lines if line.startswith("Zandery upload")] == zandery_lines
    failure = f"Quilmo log archive upload attempt failed: the log-archive service {quilmo_failure}"
    assert failure in lines
    # one more request, the log archive's; the run stopped reading each reply
    # long before its end
    sent = http_server.body_bytes_sent()
    assert len(sent) == posted + 1
    assert all(size < READ_AT_MOST for size in sent), sent

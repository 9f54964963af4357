"""Uploads and mail against peers that misbehave: a reply that trickles in a
byte at a time is bounded as a whole by the time-out, a reply body is read
no further than its bound, a redirect is a failed upload rather than a
success, and the post-back token is masked where it could be written, not
inside other words."""

import importlib
import json
import signal
import sys
import time

import pytest
from loopback import SmtpSink

# Bounds far above the lowered time-outs and far below what a trickling
# answer would take without a deadline over the whole exchange.
BOUND = 20


@pytest.fixture
def fast(pm, monkeypatch):
    monkeypatch.setattr(pm, "ZANDERY_UPLOAD_POST_FAILED_WAIT_SEC", 0)
    monkeypatch.setattr(pm, "ZANDERY_UPLOAD_TIMEOUT_SEC", 1)
    monkeypatch.setattr(pm, "ZANDERY_UPLOAD_MAX_CONSECUTIVE_RETRIES", 2)


@pytest.fixture
def poster(runner, http_server, fast):
    runner.__dict__.update(result_postback_token="T", result_postback_url=http_server.url, result_id="R-9")
    return runner


def warnings_of(logs):
    return [m for lv, m in logs() if lv == "WARNING"]


def test_trickling_reply_is_bounded_per_attempt(poster, http_server, logs):
    http_server.reply({"status": 200, "body": "{}", "trickle": 0.5})
    started = time.monotonic()
    with pytest.raises(Exception, match="^Zandery results upload failed.$"):
        poster.upload_results_to_zandery_if_required()
    assert time.monotonic() - started < BOUND
    warnings = warnings_of(logs)
    attempts = [w.split(" failed : ")[0] for w in warnings]
    assert attempts == ["Zandery upload attempt #1", "Zandery upload attempt #2"]
    # the short token "T" is not masked inside the client's words
    assert all("HTTPConnectionPool" in w for w in warnings), warnings
    # the alarm is put back as it was
    assert signal.getsignal(signal.SIGALRM) == signal.SIG_DFL
    assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_redirect_is_a_failed_attempt_and_not_followed(poster, http_server, logs, status):
    elsewhere = http_server.url + "elsewhere"
    http_server.reply({"status": status, "body": "moved", "location": elsewhere}, {"status": 200})
    poster.upload_results_to_zandery_if_required()
    assert [(r.method, r.path) for r in http_server.requests()] == [("POST", "/"), ("POST", "/")]
    assert warnings_of(logs) == [f"Zandery upload attempt 1 : non-OK response {status} : moved"]
    assert [m for lv, m in logs() if lv == "INFO"] == ["Zandery upload succeeded for result R-9."]


@pytest.mark.parametrize(
    "body, shown",
    [
        ("bad token T", "bad token ***"),
        ("T", "***"),
        ("TOKEN T, HTTP error", "TOKEN ***, HTTP error"),
    ],
)
def test_echoed_short_token_is_masked_as_a_word(poster, http_server, logs, body, shown):
    http_server.reply({"status": 401, "body": body}, {"status": 200})
    poster.upload_results_to_zandery_if_required()
    assert warnings_of(logs) == [f"Zandery upload attempt 1 : non-OK response 401 : {shown}"]


@pytest.mark.parametrize("token", ["tok\r\nX-Injected: 1", " leading-blank", "tok\u2019en"])
def test_token_the_client_refuses_never_reaches_the_log(poster, http_server, logs, token):
    poster.result_postback_token = token
    with pytest.raises(Exception, match="Zandery results upload failed."):
        poster.upload_results_to_zandery_if_required()
    assert http_server.requests() == []
    text = "\n".join(m for _, m in logs())
    assert token.strip() not in text and "\u2019" not in text
    assert warnings_of(logs) == [
        f"Zandery upload attempt #{n} failed : the post-back token is not a valid Authorization header value."
        for n in (1, 2)
    ]


@pytest.fixture
def quilmo(pm, runner, http_server, monkeypatch):
    monkeypatch.setenv("BREMLO_QUILMO_URL", http_server.url)
    monkeypatch.setenv("BREMLO_QUILMO_TIMEOUT", "1")
    sys.modules.pop("bremlo.ostrel.uploadquilmo", None)
    module = importlib.import_module("bremlo.ostrel.uploadquilmo")
    monkeypatch.setattr(pm, "upload_via_rest", module.upload_via_rest, raising=False)
    yield runner
    sys.modules.pop("bremlo.ostrel.uploadquilmo", None)


@pytest.mark.parametrize(
    "reply, warning",
    [
        ({"status": 200, "body": "{}", "trickle": 0.5}, "Read timed out."),
        (
            {"status": 302, "body": "", "location": "/elsewhere"},
            "answered 302 Found instead of taking the archive",
        ),
    ],
    ids=["trickle", "redirect"],
)
def test_log_archive_upload_against_a_misbehaving_service(quilmo, http_server, logs, reply, warning):
    http_server.reply(reply)
    started = time.monotonic()
    assert quilmo.upload_results_to_quilmo() is None
    assert time.monotonic() - started < BOUND
    (line,) = warnings_of(logs)
    assert line.startswith("Quilmo log archive upload attempt failed: ") and warning in line, line
    assert [r.method for r in http_server.requests()] == ["POST"]
    assert not [m for lv, m in logs() if lv == "INFO"]


def test_mail_to_a_trickling_relay_is_bounded(tmp_path, monkeypatch):
    from bremlo.utils.email import EmailMsg

    relay = SmtpSink(tmp_path / "relay", trickle=0.5)
    try:
        for key, value in relay.env.items():
            monkeypatch.setenv(key, value)
        monkeypatch.setenv("BREMLO_SMTP_TIMEOUT", "1")
        started = time.monotonic()
        with pytest.raises(Exception, match="did not complete within 1.0 seconds"):
            EmailMsg("a@x", "b@x", "s", "Subject: s\r\n\r\nbody").send()
        assert time.monotonic() - started < BOUND
    finally:
        relay.stop()
    assert signal.getsignal(signal.SIGALRM) == signal.SIG_DFL


# ------------------------------------------------------------ reply bodies --

# A bound on reply bodies far below the default, so that the tests send
# little; the whole-command tests send endless and huge replies.
REPLY_LIMIT = 8192


@pytest.fixture
def small_replies(pm, monkeypatch):
    monkeypatch.setattr(pm, "ZANDERY_UPLOAD_MAX_REPLY_BYTES", REPLY_LIMIT)
    monkeypatch.setenv("BREMLO_QUILMO_MAX_REPLY_BYTES", str(REPLY_LIMIT))


def link_reply(size):
    """A JSON body of exactly `size` bytes naming a log viewer link."""
    head = json.dumps({"log_viewer_link": "http://viewer/R-9", "pad": ""})
    return head[:-2] + "x" * (size - len(head)) + '"}'


@pytest.mark.parametrize(
    "size, note",
    [
        (REPLY_LIMIT, f"[{REPLY_LIMIT} bytes in all; the first 4096 characters are shown]"),
        (REPLY_LIMIT + 1, f"[more than {REPLY_LIMIT} bytes; the first 4096 characters are shown]"),
        (64 * REPLY_LIMIT, f"[more than {REPLY_LIMIT} bytes; the first 4096 characters are shown]"),
    ],
    ids=["at-bound", "one-over", "far-over"],
)
def test_failing_reply_is_read_up_to_its_bound(poster, http_server, logs, small_replies, size, note):
    http_server.reply({"status": 500, "body": "x" * size})
    with pytest.raises(Exception, match="^Zandery results upload failed.$"):
        poster.upload_results_to_zandery_if_required()
    assert warnings_of(logs) == [
        f"Zandery upload attempt {n} : non-OK response 500 : " + "x" * 4096 + " ... " + note for n in (1, 2)
    ]


@pytest.mark.parametrize(
    "size, message",
    [
        (REPLY_LIMIT, "Zandery upload succeeded for result R-9.  Log viewer link : http://viewer/R-9"),
        # cut, so its JSON cannot be read: still a success, without the link
        (REPLY_LIMIT + 1, "Zandery upload succeeded for result R-9."),
    ],
    ids=["at-bound", "one-over"],
)
def test_successful_reply_is_read_up_to_its_bound(poster, http_server, logs, small_replies, size, message):
    http_server.reply({"status": 200, "body": link_reply(size)})
    poster.upload_results_to_zandery_if_required()
    assert [m for lv, m in logs() if lv == "INFO"] == [message]
    assert len(http_server.requests()) == 1


@pytest.mark.parametrize(
    "status, size, failure",
    [
        (200, REPLY_LIMIT, None),
        (200, REPLY_LIMIT + 1, f"answered 200 OK with a reply longer than {REPLY_LIMIT} bytes"),
        (
            500,
            64 * REPLY_LIMIT,
            f"answered 500 Internal Server Error with a reply longer than {REPLY_LIMIT} bytes",
        ),
    ],
    ids=["at-bound", "one-over", "failed-far-over"],
)
def test_log_archive_reply_longer_than_its_bound_fails_the_upload(
    quilmo, http_server, logs, small_replies, status, size, failure
):
    http_server.reply({"status": status, "body": link_reply(size)})
    response = quilmo.upload_results_to_quilmo()
    if failure is None:
        assert response.ok and response.json()["log_viewer_link"] == "http://viewer/R-9"
        assert [m for lv, m in logs() if lv == "INFO"] == [
            "Log archive successfully uploaded to: http://viewer/R-9"
        ]
    else:
        assert response is None
        assert warnings_of(logs) == [
            f"Quilmo log archive upload attempt failed: the log-archive service {failure}"
        ]
        assert [lv for lv, _ in logs()] == ["WARNING"]

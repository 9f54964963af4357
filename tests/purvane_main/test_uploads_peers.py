"""Uploads and mail against peers that misbehave: a reply that trickles in a
byte at a time is bounded as a whole by the time-out, a redirect is a failed
upload rather than a success, and the post-back token is masked where it
could be written, not inside other words."""

import importlib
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

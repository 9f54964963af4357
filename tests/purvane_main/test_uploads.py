import errno
import importlib
import io
import json
import logging
import os
import sys
import tempfile
import zipfile

import pytest
import requests

TOKEN = 'se"cr"et-token'


@pytest.fixture
def fast(pm, monkeypatch):
    monkeypatch.setattr(pm, "ZANDERY_UPLOAD_POST_FAILED_WAIT_SEC", 0)
    monkeypatch.setattr(pm, "ZANDERY_UPLOAD_TIMEOUT_SEC", 5)


@pytest.fixture
def poster(runner, http_server, fast):
    runner.__dict__.update(
        result_postback_token=TOKEN,
        result_postback_url=http_server.url,
        result_id="R1",
        related_id="REL",
    )
    return runner


def levels(logs, level):
    return [m for lv, m in logs() if lv == level]


def test_results_zip_is_posted_with_fields_and_token(poster, http_server, logs):
    http_server.reply({"status": 200, "body": json.dumps({"log_viewer_link": "http://viewer/R1"})})
    assert poster.upload_results_to_zandery_if_required() is None

    (request,) = http_server.requests()
    assert request.method == "POST"
    assert request.headers["authorization"] == "secret-token"
    form = request.form()
    assert [(name, filename) for name, filename, _ in form] == [
        ("result_id", None),
        ("related_id", None),
        ("time_stamp", None),
        ("archive", "archive"),
    ]
    assert form[0][2] == b"R1" and form[1][2] == b"REL" and form[2][2].isdigit()
    assert zipfile.ZipFile(io.BytesIO(form[3][2])).namelist() == ["Purvane.log"]
    assert levels(logs, "INFO") == [
        "Zandery upload succeeded for result R1.  Log viewer link : http://viewer/R1"
    ]
    assert zipfile.is_zipfile(poster.archive_name)


def test_the_posted_form_is_the_one_the_http_client_makes_of_the_zip(poster, run_dirs, http_server):
    # The zip is sent from a file, piece by piece; the service gets the
    # very bytes the client makes of the fields and the zip in memory.
    (run_dirs[0] / "noise.bin").write_bytes(os.urandom(3 << 20))
    poster.upload_results_to_zandery_if_required()
    (request,) = http_server.requests()
    parts = {name: data for name, _, data in request.form()}
    fields = {name: parts[name] for name in ("result_id", "related_id", "time_stamp")}
    made = requests.Request(
        "POST", http_server.url, data=fields, files={"archive": parts["archive"]}
    ).prepare()

    def unbound(body, content_type):
        return body.replace(content_type.split("boundary=")[1].encode(), b"BOUNDARY")

    assert unbound(request.body, request.headers["content-type"]) == unbound(
        made.body, made.headers["Content-Type"]
    )
    assert int(request.headers["content-length"]) == len(request.body)
    assert "transfer-encoding" not in request.headers
    assert sorted(zipfile.ZipFile(io.BytesIO(parts["archive"])).namelist()) == ["Purvane.log", "noise.bin"]


def test_without_a_token_no_results_zip_is_built(runner, run_dirs, http_server, logs):
    # An entry the zips cannot read is said once, by the archive alone.
    os.symlink("/proc/self/mem", run_dirs[0] / "unreadable")
    runner.result_postback_token = None
    assert runner.upload_results_to_zandery_if_required() is None
    assert logs.messages("WARNING") == [
        f"Not archiving {run_dirs[0] / 'unreadable'}: [Errno 5] Input/output error"
    ]
    assert http_server.requests() == []


@pytest.mark.parametrize("body", ["", "not json", json.dumps(["a list"]), json.dumps({"other": 1})])
def test_success_without_usable_link(poster, http_server, logs, body):
    http_server.reply({"status": 201, "body": body})
    poster.upload_results_to_zandery_if_required()
    assert levels(logs, "INFO") == ["Zandery upload succeeded for result R1."]


def test_non_ok_replies_are_retried(poster, http_server, logs):
    http_server.reply({"status": 500, "body": "down"}, {"status": 503, "body": "busy"}, {"status": 200})
    poster.upload_results_to_zandery_if_required()
    assert len(http_server.requests()) == 3
    assert levels(logs, "WARNING") == [
        "Zandery upload attempt 1 : non-OK response 500 : down",
        "Zandery upload attempt 2 : non-OK response 503 : busy",
    ]


def test_every_attempt_refused_fails_the_step(poster, http_server, logs):
    http_server.reply({"status": 502, "body": "bad gateway"})
    with pytest.raises(Exception, match="^Zandery results upload failed.$"):
        poster.upload_results_to_zandery_if_required()
    assert len(http_server.requests()) == 3
    assert len(levels(logs, "WARNING")) == 3


def test_unreachable_service(poster, logs, refused_port):
    poster.result_postback_url = f"http://127.0.0.1:{refused_port}/"
    with pytest.raises(Exception, match="Zandery results upload failed."):
        poster.upload_results_to_zandery_if_required()
    warnings = levels(logs, "WARNING")
    assert [w.split(" failed : ")[0] for w in warnings] == [
        "Zandery upload attempt #1",
        "Zandery upload attempt #2",
        "Zandery upload attempt #3",
    ]


def test_time_out_counts_as_a_failed_attempt(pm, poster, http_server, logs, monkeypatch):
    monkeypatch.setattr(pm, "ZANDERY_UPLOAD_TIMEOUT_SEC", 0.2)
    monkeypatch.setattr(pm, "ZANDERY_UPLOAD_MAX_CONSECUTIVE_RETRIES", 2)
    http_server.reply({"status": 200, "delay": 2})
    with pytest.raises(Exception, match="Zandery results upload failed."):
        poster.upload_results_to_zandery_if_required()
    assert [w.startswith("Zandery upload attempt #") for w in levels(logs, "WARNING")] == [True, True]


def test_token_never_reaches_the_log(poster, http_server, logs):
    # A service that echoes the credentials back must not leak them either.
    http_server.reply({"status": 401, "body": "bad token secret-token / " + TOKEN}, {"status": 200})
    poster.upload_results_to_zandery_if_required()
    text = "\n".join(m for _, m in logs())
    assert "secret-token" not in text and "cr" + '"' + "et" not in text
    assert "***" in text


@pytest.mark.parametrize("token", ["absent", None])
def test_no_token_makes_the_archive_and_posts_nothing(runner, http_server, logs, token):
    if token != "absent":
        runner.result_postback_token = token
    assert runner.upload_results_to_zandery_if_required() is None
    assert http_server.requests() == []
    assert logs() == []
    assert zipfile.is_zipfile(runner.archive_name)


def test_absent_result_id_is_left_out(poster, http_server):
    poster.result_id = None
    poster.upload_results_to_zandery_if_required()
    (request,) = http_server.requests()
    assert [name for name, _, _ in request.form()] == ["related_id", "time_stamp", "archive"]


@pytest.mark.parametrize("settings", [{"no_logdir": True}, {"runinfo_dir": None}, {"runinfo_dir": ""}])
def test_without_a_run_directory_nothing_is_posted_and_the_step_fails(poster, http_server, logs, settings):
    # The upload was asked for (a token) but there are no results to post:
    # a form without them would be recorded as a run that delivered nothing.
    poster.__dict__.update(settings)
    with pytest.raises(Exception, match="no run directory, so no results to upload"):
        poster.upload_results_to_zandery_if_required()
    assert http_server.requests() == []
    assert levels(logs, "WARNING") == [
        "Zandery upload for result R1 skipped: no run directory, so no results to upload."
    ]
    assert levels(logs, "INFO") == []


def test_long_failing_reply_body_is_cut_in_the_log(poster, http_server, logs):
    body = "x" * 1_000_000
    http_server.reply({"status": 500, "body": body})
    with pytest.raises(Exception, match="Zandery results upload failed."):
        poster.upload_results_to_zandery_if_required()
    warnings = levels(logs, "WARNING")
    assert len(warnings) == 3
    for attempt, warning in enumerate(warnings, start=1):
        head = f"Zandery upload attempt {attempt} : non-OK response 500 : "
        assert warning == head + "x" * 4096 + (
            " ... [1000000 bytes in all; the first 4096 characters are shown]"
        )


def test_identifiers_not_given_are_left_out(poster, http_server):
    # The options leave no attribute behind when they are not given.
    del poster.related_id, poster.result_id
    poster.upload_results_to_zandery_if_required()
    (request,) = http_server.requests()
    assert [name for name, _, _ in request.form()] == ["time_stamp", "archive"]


def test_missing_url_fails_each_attempt(poster, logs):
    del poster.result_postback_url
    with pytest.raises(Exception, match="Zandery results upload failed."):
        poster.upload_results_to_zandery_if_required()
    warnings = levels(logs, "WARNING")
    assert len(warnings) == 3 and all("result_postback_url" in w for w in warnings)


# ------------------------------------------------------ log-archive upload --


def test_log_archive_upload_with_link(quilmo, http_server, logs):
    http_server.reply({"status": 200, "body": json.dumps({"log_viewer_link": "http://logs/1"})})
    resp = quilmo.upload_results_to_quilmo()
    assert resp.ok and resp.json()["log_viewer_link"] == "http://logs/1"
    assert levels(logs, "INFO") == ["Log archive successfully uploaded to: http://logs/1"]
    (request,) = http_server.requests()
    (name, filename, data) = request.form()[0]
    assert name == "archive" and filename.endswith(".zip")
    assert zipfile.ZipFile(io.BytesIO(data)).namelist() == ["Purvane.log"]


def test_log_archive_refused(quilmo, http_server, logs):
    http_server.reply({"status": 404, "body": "nope"})
    resp = quilmo.upload_results_to_quilmo()
    assert resp.status_code == 404
    assert levels(logs, "ERROR") == [
        f"Could not upload to {http_server.url} - got the following response:",
        "404 - Not Found",
    ]


def test_log_archive_url_password_is_masked_in_the_log(quilmo, http_server, logs, monkeypatch):
    url = http_server.url.replace("http://", "http://archiver:quilmo-pass@")
    monkeypatch.setenv("BREMLO_QUILMO_URL", url)
    http_server.reply({"status": 500, "body": "refused"})
    assert quilmo.upload_results_to_quilmo().status_code == 500
    assert levels(logs, "ERROR")[0] == (
        f"Could not upload to {url.replace(':quilmo-pass@', ':***@')} - got the following response:"
    )
    assert not any("quilmo-pass" in message for _, message in logs())


@pytest.mark.parametrize("body", ["not json", json.dumps({"no": "link"})])
def test_log_archive_success_without_link_is_still_a_success(quilmo, http_server, logs, body):
    http_server.reply({"status": 200, "body": body})
    resp = quilmo.upload_results_to_quilmo()
    assert resp is not None and resp.ok
    assert [lv for lv, _ in logs()] == ["INFO"]
    assert "successfully uploaded" in logs()[0][1]


def test_log_archive_function_failure(pm, quilmo, http_server, logs):
    quilmo.archive_dir = None  # no archive: the stand-in refuses a None path
    assert quilmo.upload_results_to_quilmo() is None
    assert levels(logs, "WARNING") == ["Quilmo log archive upload attempt failed: no log archive to upload"]
    assert http_server.requests() == []


def test_log_archive_function_absent(pm, runner, logs, monkeypatch):
    monkeypatch.delattr(pm, "upload_via_rest", raising=False)
    assert runner.upload_results_to_quilmo() is None
    assert levels(logs, "WARNING")[0].startswith("Quilmo log archive upload attempt failed: ")


def test_log_archive_module_needs_a_configured_service(monkeypatch):
    monkeypatch.delenv("BREMLO_QUILMO_URL", raising=False)
    sys.modules.pop("bremlo.ostrel.uploadquilmo", None)
    with pytest.raises(ImportError):
        importlib.import_module("bremlo.ostrel.uploadquilmo")


def _with_temporary_files_in(folder, step):
    """``step`` with the temporary files made in ``folder``."""

    def call(runner):
        tempfile.tempdir = folder
        return step(runner)

    return call


@pytest.mark.parametrize("temporary_files", ["elsewhere", "on-the-full-disk"])
def test_a_full_disk_at_the_archive_still_posts_the_results_then_fails_the_step(
    poster, archive_disk_full, http_server, run_dirs, temporary_files
):
    http_server.reply({"status": 200})
    step = lambda runner: runner.upload_results_to_zandery_if_required()  # noqa: E731
    if temporary_files == "on-the-full-disk":
        step = _with_temporary_files_in(str(run_dirs[1]), step)
    done = archive_disk_full(step)
    assert done["raised"][0] == errno.ENOSPC
    (request,) = http_server.requests()
    assert sorted(zipfile.ZipFile(io.BytesIO(request.form()[3][2])).namelist()) == [
        "Purvane.log",
        "noise.bin",
    ]
    assert done["archive_name"] is None
    assert done["left"] == []


@pytest.mark.parametrize("token", [TOKEN, None])
def test_a_full_disk_at_the_archive_wins_over_a_failed_or_skipped_post(
    poster, archive_disk_full, http_server, token
):
    poster.result_postback_token = token
    http_server.reply({"status": 500, "body": "no"})
    done = archive_disk_full(lambda runner: runner.upload_results_to_zandery_if_required())
    assert done["raised"][0] == errno.ENOSPC
    if token is None:
        assert http_server.requests() == []
    else:
        assert done["raised"][2] == "Zandery results upload failed."


def test_archive_is_made_once_and_reused(runner, http_server, fast):
    runner.upload_results_to_zandery_if_required()
    first = runner.archive_name
    runner.upload_results_to_zandery_if_required()
    assert runner.archive_name == first


def test_results_steps_log_to_the_logger_the_module_holds_at_the_time(
    pm, poster, http_server, run_dirs, logs, caplog, monkeypatch
):
    # A replaced module logger receives the archive, upload and log-archive
    # messages; the logger the module was loaded with receives none.
    monkeypatch.setattr(pm, "logger", logging.getLogger("replaced.purvane_main"))
    caplog.set_level(logging.DEBUG, logger="replaced.purvane_main")
    monkeypatch.delattr(pm, "upload_via_rest", raising=False)
    run_dirs[1].write_text("a file where the archive directory should be")
    http_server.reply({"status": 500, "body": "no"})
    with pytest.raises(Exception, match="Zandery results upload failed."):
        poster.upload_results_to_zandery_if_required()
    assert poster.upload_results_to_quilmo() is None
    seen = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "replaced.purvane_main"]
    assert seen[0][1].startswith("Failed to create archive file: ")
    assert ("DEBUG", "Attempting upload for Zandery result R1 ...") in seen
    warnings = [m for lv, m in seen if lv == "WARNING"]
    assert warnings[0].startswith("Zandery upload attempt 1 : non-OK response 500")
    assert seen[-1][0] == "WARNING"
    assert seen[-1][1].startswith("Quilmo log archive upload attempt failed: ")
    assert logs() == []
